/*
 * Adapts libbz2's incremental decompressor to the CodecEngine interface. The factory allocates the
 * engine, starts the library and hands the engine out just when that worked; after that each step
 * passes one input and one output span to libbz2 and reports how far both advanced.
 */
#include "core/archive/codec_bzip2.hpp"

#include <bzlib.h>

#include <algorithm>
#include <climits>

namespace dravik::core::archive {
namespace {

constexpr int kQuiet = 0;
constexpr int kFastDecoding = 0;  // libbz2's "small" mode halves memory but runs at half speed

class Bzip2Engine final : public CodecEngine {
 public:
  Bzip2Engine() = default;
  // libbz2's internal state points back at the bz_stream it was started with, so the engine must
  // not be copied.
  Bzip2Engine(const Bzip2Engine&) = delete;
  Bzip2Engine& operator=(const Bzip2Engine&) = delete;
  ~Bzip2Engine() override {
    // The library holds state to release just after a successful init.
    if (initialised_) BZ2_bzDecompressEnd(&stream_);
  }

  std::expected<void, std::string> init() {
    if (BZ2_bzDecompressInit(&stream_, kQuiet, kFastDecoding) != BZ_OK) {
      return std::unexpected("cannot start the bzip2 decoder");
    }
    initialised_ = true;
    return {};
  }

  std::expected<Step, std::string> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                        bool /*input_ended*/) override {
    // libbz2's API is not const-correct; it never writes input.
    stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
    // The library counts in unsigned int, so a larger span is offered in part; the returned Step
    // tells the caller how much was used.
    stream_.avail_in = static_cast<unsigned>(std::min<std::size_t>(in.size(), UINT_MAX));
    stream_.next_out = reinterpret_cast<char*>(out.data());
    stream_.avail_out = static_cast<unsigned>(std::min<std::size_t>(out.size(), UINT_MAX));
    const unsigned in_before = stream_.avail_in;
    const unsigned out_before = stream_.avail_out;
    const int status = BZ2_bzDecompress(&stream_);
    // The library counts the avail fields down: with 1000 bytes offered and 200 left, consumed is
    // 800.
    Step result{in_before - stream_.avail_in, out_before - stream_.avail_out, status == BZ_STREAM_END};
    switch (status) {
      case BZ_OK:
      case BZ_STREAM_END:
        return result;
      case BZ_MEM_ERROR:
        return std::unexpected("not enough memory to decode bzip2 data");
      case BZ_DATA_ERROR_MAGIC:
        return std::unexpected("invalid bzip2 stream: missing bzip2 signature");
      // Also covers a call made after the stream has ended, which libbz2 answers with a sequence
      // error, so stepping must stop once finished is reported.
      default:
        return std::unexpected("invalid bzip2 stream: corrupt data");
    }
  }

 private:
  // Zeroed allocator pointers make libbz2 use its default malloc and free.
  bz_stream stream_{};
  bool initialised_ = false;
};

}  // namespace

std::expected<std::unique_ptr<CodecEngine>, std::string> make_bzip2_engine() {
  auto engine = std::make_unique<Bzip2Engine>();
  if (auto started = engine->init(); !started) return std::unexpected(started.error());
  return engine;
}

}  // namespace dravik::core::archive
