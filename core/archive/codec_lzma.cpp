/*
 * Decodes LZMA entries that start with a small header of their own: two version bytes, a two-byte
 * properties size and five property bytes. The engine first gathers that header, across several
 * steps if need be, then configures a raw liblzma decoder from it, and from then on passes each
 * step straight to that decoder.
 */
#include "core/archive/codec_lzma.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <utility>

#include "core/archive/codec_liblzma.hpp"

namespace dravik::core::archive {
namespace {

constexpr std::size_t kVersionSize = 2;
constexpr std::size_t kPropertiesSizeField = 2;
constexpr std::size_t kPropertiesSize = 5;
constexpr std::size_t kHeaderSize = kVersionSize + kPropertiesSizeField + kPropertiesSize;
constexpr std::uint64_t kUnknownSize = UINT64_MAX;

class LzmaEngine final : public CodecEngine {
 public:
  LzmaEngine(bool end_marker, std::uint64_t uncompressed_size)
      : end_marker_(end_marker), uncompressed_size_(uncompressed_size) {}

  std::expected<Step, std::string> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                        bool /*input_ended*/) override {
    // stream_ is set just after a successful start, so its presence marks the header as done.
    if (stream_) return stream_->step(in, out);
    // The header may arrive a byte at a time; collect it before starting liblzma.
    const std::size_t taken = std::min(in.size(), kHeaderSize - header_filled_);
    std::copy_n(in.begin(), taken, header_.begin() + header_filled_);
    header_filled_ += taken;
    if (header_filled_ < kHeaderSize) return Step{taken, 0, false};
    if (auto started = start(); !started) return std::unexpected(started.error());
    auto rest = stream_->step(in.subspan(taken), out);
    // Header bytes count as consumed too. If 4 bytes came earlier and 10 arrive now, 5 complete
    // the header and 5 go to liblzma; when it takes them all, the step reports 10.
    if (rest) rest->consumed += taken;
    return rest;
  }

 private:
  std::expected<void, std::string> start() {
    // Little-endian: bytes 05 00 give 5. The two version bytes before it are not examined.
    const unsigned properties_size = header_[2] | (header_[3] << 8);
    if (properties_size != kPropertiesSize) {
      return std::unexpected("invalid LZMA entry: properties size " + std::to_string(properties_size) +
                             " instead of 5");
    }
    // The LZMA_VLI_UNKNOWN entry terminates the filter chain.
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, header_.data() + kVersionSize + kPropertiesSizeField,
                               kPropertiesSize) != LZMA_OK) {
      return std::unexpected("invalid LZMA entry: bad LZMA properties");
    }
    // lzma_properties_decode allocated the options with malloc.
    std::unique_ptr<lzma_options_lzma, decltype(&std::free)> options(
        static_cast<lzma_options_lzma*>(filters[0].options), &std::free);
    // The extended filter takes the uncompressed size from its options, which a raw stream has no
    // other place for.
    filters[0].id = LZMA_FILTER_LZMA1EXT;
    options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    // With an unknown size, the end marker alone finishes the stream; otherwise it ends at the
    // given size, and the flag above still tolerates a marker there.
    lzma_set_ext_size(*options, end_marker_ ? kUnknownSize : uncompressed_size_);

    stream_.emplace("LZMA");
    // Preset so that a decoder over the memory limit is refused before anything is allocated for
    // it, through the same error path as a failed setup.
    lzma_ret status = LZMA_MEMLIMIT_ERROR;
    if (lzma_raw_decoder_memusage(filters) <= kLiblzmaMemoryLimit) status = lzma_raw_decoder(stream_->get(), filters);
    if (status == LZMA_OK) return {};
    // The message has to be built before the reset, since describe reads the stream's format name.
    std::string error = stream_->describe(status);
    stream_.reset();
    return std::unexpected(std::move(error));
  }

  bool end_marker_;
  std::uint64_t uncompressed_size_;
  std::array<std::uint8_t, kHeaderSize> header_{};
  std::size_t header_filled_ = 0;
  std::optional<LiblzmaStream> stream_;
};

}  // namespace

std::unique_ptr<CodecEngine> make_lzma_engine(bool end_marker, std::uint64_t uncompressed_size) {
  return std::make_unique<LzmaEngine>(end_marker, uncompressed_size);
}

}  // namespace dravik::core::archive
