/*
 * Decodes one .xz stream by passing each step to a liblzma wrapper. The decoder must be set up by
 * init() before the first step, which the factory sees to.
 */
#include "core/archive/codec_xz.hpp"

#include "core/archive/codec_liblzma.hpp"

namespace dravik::core::archive {
namespace {

constexpr std::uint32_t kSingleStream = 0;  // no LZMA_CONCATENATED: anything after the stream is trailing data

class XzEngine final : public CodecEngine {
 public:
  std::expected<void, std::string> init() {
    const lzma_ret status = lzma_stream_decoder(stream_.get(), kLiblzmaMemoryLimit, kSingleStream);
    if (status != LZMA_OK) return std::unexpected(stream_.describe(status));
    return {};
  }

  // input_ended goes unused: if the data stops early, no step moves any more and StreamDecoder
  // reports the truncation.
  std::expected<Step, std::string> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                        bool /*input_ended*/) override {
    return stream_.step(in, out);
  }

 private:
  LiblzmaStream stream_{"xz"};
};

}  // namespace

std::expected<std::unique_ptr<CodecEngine>, std::string> make_xz_engine() {
  auto engine = std::make_unique<XzEngine>();
  // An engine whose setup failed is destroyed here and never reaches a caller.
  if (auto started = engine->init(); !started) return std::unexpected(started.error());
  return engine;
}

}  // namespace dravik::core::archive
