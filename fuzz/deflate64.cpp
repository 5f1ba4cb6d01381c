// The Deflate64 inflater: never crashes, and input and output in pieces of
// any size give the same bytes and outcome as one piece each.

#include <algorithm>
#include <string>
#include <vector>

#include "core/archive/deflate64_inflater.hpp"
#include "fuzz/fuzz_check.hpp"

namespace archive = dravik::core::archive;
using dravik::fuzz::check;

namespace {

constexpr std::size_t kMaxOutput = 1u << 20;

struct Outcome {
  std::vector<std::uint8_t> bytes;
  bool finished = false;
  bool failed = false;
};

Outcome inflate(std::span<const std::uint8_t> in, std::size_t in_slice, std::size_t out_slice) {
  archive::Deflate64Inflater inflater;
  Outcome outcome;
  std::vector<std::uint8_t> out(out_slice);
  std::size_t at = 0;
  while (outcome.bytes.size() < kMaxOutput) {
    const auto piece = in.subspan(at, std::min(in_slice, in.size() - at));
    auto progress = inflater.inflate(piece, out);
    if (!progress) {
      outcome.failed = true;
      return outcome;
    }
    check(progress->consumed <= piece.size() && progress->produced <= out.size(), "progress stays in bounds");
    at += progress->consumed;
    outcome.bytes.insert(outcome.bytes.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(progress->produced));
    if (progress->finished) {
      outcome.finished = true;
      return outcome;
    }
    // No progress with every byte given and room left: the input is cut short.
    if (progress->consumed == 0 && progress->produced == 0 && at == in.size()) return outcome;
  }
  outcome.bytes.resize(kMaxOutput);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t in_slice = data[0] % 16 + 1;
  const std::size_t out_slice = data[1] % 32 + 1;
  const std::span<const std::uint8_t> in(data + 2, size - 2);
  const Outcome whole = inflate(in, in.size() + 1, kMaxOutput);
  const Outcome pieces = inflate(in, in_slice, out_slice);
  // A failing call gives no progress, so the bytes before an error may differ.
  if (whole.bytes.size() < kMaxOutput && pieces.bytes.size() < kMaxOutput) {
    check(whole.failed == pieces.failed, "pieces fail where the whole fails");
    if (!whole.failed) {
      check(whole.bytes == pieces.bytes && whole.finished == pieces.finished, "pieces give the same outcome");
    }
  } else if (!whole.failed && !pieces.failed) {
    const std::size_t common = std::min(whole.bytes.size(), pieces.bytes.size());
    check(std::equal(whole.bytes.begin(), whole.bytes.begin() + static_cast<std::ptrdiff_t>(common),
                     pieces.bytes.begin()),
          "pieces give the same bytes");
  }
  return 0;
}
