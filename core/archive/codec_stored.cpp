/*
 * Hands an entry's bytes from the source straight into the caller's buffer without decoding and
 * counts them as consumed.
 */
#include "core/archive/codec_stored.hpp"

namespace dravik::core::archive {
namespace {

class StoredDecoder final : public EntryDecoder {
 public:
  explicit StoredDecoder(CompressedSource& source) : source_(source) {}

  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    if (out.empty()) return 0;
    auto got = source_.read(out);
    if (!got) return got;
    // A larger count would claim bytes that out cannot hold, so it fails here, before consumed_
    // grows.
    if (*got > out.size()) return std::unexpected("the archive reader returned more data than asked for");
    consumed_ += *got;
    return got;
  }

  std::uint64_t compressed_consumed() const override { return consumed_; }

 private:
  CompressedSource& source_;
  std::uint64_t consumed_ = 0;
};

}  // namespace

std::unique_ptr<EntryDecoder> make_stored_decoder(CompressedSource& source) {
  return std::make_unique<StoredDecoder>(source);
}

}  // namespace dravik::core::archive
