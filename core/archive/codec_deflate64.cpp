#include "core/archive/codec_deflate64.hpp"

#include "core/archive/deflate64_inflater.hpp"

namespace dravik::core::archive {
namespace {

class Deflate64Engine final : public CodecEngine {
 public:
  std::expected<Step, std::string> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                        bool /*input_ended*/) override {
    auto progress = inflater_.inflate(in, out);
    if (!progress) return std::unexpected("invalid deflate64 stream: " + progress.error());
    // The bit reader reads ahead; whole bytes it holds past the end are data after the stream.
    if (progress->finished && inflater_.bytes_past_end() > 0) {
      return std::unexpected("trailing data after the deflate64 stream");
    }
    return Step{progress->consumed, progress->produced, progress->finished};
  }

 private:
  Deflate64Inflater inflater_;
};

}  // namespace

std::unique_ptr<CodecEngine> make_deflate64_engine() { return std::make_unique<Deflate64Engine>(); }

}  // namespace dravik::core::archive
