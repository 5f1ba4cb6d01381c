#include "core/archive/codec_zstd.hpp"

#include <zstd.h>

namespace dravik::core::archive {
namespace {

// The decoder allocates the window a frame asks for; 2^27 (128 MiB) is what
// zstd itself accepts by default and covers every level up to --ultra.
constexpr int kMaxWindowLog = 27;

class ZstdEngine final : public CodecEngine {
 public:
  ZstdEngine() = default;
  ZstdEngine(const ZstdEngine&) = delete;
  ZstdEngine& operator=(const ZstdEngine&) = delete;
  ~ZstdEngine() override { ZSTD_freeDCtx(context_); }

  std::expected<void, std::string> init() {
    context_ = ZSTD_createDCtx();
    if (context_ == nullptr) return std::unexpected("cannot start the zstd decoder");
    if (ZSTD_isError(ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, kMaxWindowLog))) {
      return std::unexpected("cannot configure the zstd decoder");
    }
    return {};
  }

  std::expected<Step, std::string> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                        bool input_ended) override {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    // Skip the call only when a frame just ended and nothing follows: an empty
    // call then would report nothing useful.
    if (!(in.empty() && between_frames_)) {
      const std::size_t hint = ZSTD_decompressStream(context_, &output, &input);
      if (ZSTD_isError(hint)) {
        return std::unexpected(std::string("invalid zstd stream: ") + ZSTD_getErrorName(hint));
      }
      if (input.pos > 0 || output.pos > 0) {
        between_frames_ = hint == 0;
        frames_seen_ = frames_seen_ || between_frames_;
      }
    }
    // Frames carry no count, so the data ends only where the entry ends.
    const bool stream_end = input_ended && input.pos == in.size() && between_frames_ && frames_seen_;
    return Step{input.pos, output.pos, stream_end};
  }

 private:
  ZSTD_DCtx* context_ = nullptr;
  bool between_frames_ = false;
  bool frames_seen_ = false;
};

}  // namespace

std::expected<std::unique_ptr<CodecEngine>, std::string> make_zstd_engine() {
  auto engine = std::make_unique<ZstdEngine>();
  if (auto started = engine->init(); !started) return std::unexpected(started.error());
  return engine;
}

}  // namespace dravik::core::archive
