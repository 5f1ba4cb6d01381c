/*
 * Adapts zlib's inflate to the CodecEngine interface for headerless Deflate data. The factory
 * starts the decoder before handing the engine out, and each step then feeds zlib one pair of
 * spans and reports the bytes taken and produced. Raw Deflate carries no checksum, so errors here
 * concern just the structure of the stream.
 */
#include "core/archive/codec_deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace dravik::core::archive {
namespace {

// The magnitude 15 selects a window of 2^15 bytes (32 KiB), the largest distance Deflate can refer
// back to.
constexpr int kRawDeflateWindowBits = -15;  // negative: no zlib header or trailer

class DeflateEngine final : public CodecEngine {
 public:
  DeflateEngine() = default;
  // zlib's state keeps a pointer to its z_stream, so a copied engine would not own a usable
  // decoder.
  DeflateEngine(const DeflateEngine&) = delete;
  DeflateEngine& operator=(const DeflateEngine&) = delete;
  ~DeflateEngine() override {
    if (initialised_) inflateEnd(&stream_);
  }

  std::expected<void, std::string> init() {
    if (inflateInit2(&stream_, kRawDeflateWindowBits) != Z_OK)
      return std::unexpected("cannot start the deflate decoder");
    initialised_ = true;
    return {};
  }

  std::expected<Step, std::string> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                        bool /*input_ended*/) override {
    stream_.next_in = const_cast<Bytef*>(in.data());  // zlib's API is not const-correct; it never writes input
    // zlib's counters are 32-bit on common platforms; a longer span is offered in part and the
    // rest is left for a later step.
    stream_.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT_MAX));
    stream_.next_out = out.data();
    stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT_MAX));
    const uInt in_before = stream_.avail_in;
    const uInt out_before = stream_.avail_out;
    // zlib keeps its own history window, so the caller may reuse the output buffer between steps.
    const int status = inflate(&stream_, Z_NO_FLUSH);
    Step result{in_before - stream_.avail_in, out_before - stream_.avail_out, status == Z_STREAM_END};
    switch (status) {
      case Z_OK:
      case Z_STREAM_END:
      case Z_BUF_ERROR:  // no progress possible; the driver judges why
        return result;
      case Z_MEM_ERROR:
        return std::unexpected("not enough memory to decode deflate data");
      default:
        // msg can be null, and wrapping the prefix in std::string makes + join text.
        return std::unexpected(std::string("invalid deflate stream: ") +
                               (stream_.msg != nullptr ? stream_.msg : "corrupt data"));
    }
  }

 private:
  z_stream stream_{};
  bool initialised_ = false;
};

}  // namespace

std::expected<std::unique_ptr<CodecEngine>, std::string> make_deflate_engine() {
  auto engine = std::make_unique<DeflateEngine>();
  if (auto started = engine->init(); !started) return std::unexpected(started.error());
  return engine;
}

}  // namespace dravik::core::archive
