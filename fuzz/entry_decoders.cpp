// The ZIP entry decoders (stored, deflate, Deflate64, bzip2, LZMA, Zstandard,
// XZ) over compressed bytes that arrive in slices. Input: method selector,
// flags, declared size and slice length, then the compressed data.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/archive/entry_decoder.hpp"
#include "fuzz/fuzz_check.hpp"

namespace archive = dravik::core::archive;
using dravik::fuzz::check;

namespace {

constexpr std::array kMethods = {archive::Method::Stored, archive::Method::Deflate, archive::Method::Deflate64,
                                 archive::Method::Bzip2,  archive::Method::Lzma,    archive::Method::Zstd,
                                 archive::Method::Xz};
// Decoding stops at either: the output of a bomb, read a byte at a time, is not the point.
constexpr std::uint64_t kMaxOutput = 4u << 20;
constexpr int kMaxReads = 1 << 16;

class SlicedSource final : public archive::CompressedSource {
 public:
  SlicedSource(std::vector<std::uint8_t> bytes, std::size_t slice) : bytes_(std::move(bytes)), slice_(slice) {}
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min({out.size(), slice_, bytes_.size() - at_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    return n;
  }
  std::size_t taken() const { return at_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t slice_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto method = input.PickValueInArray(kMethods);
  const auto flags = input.ConsumeIntegral<std::uint16_t>();
  const auto declared = input.ConsumeIntegralInRange<std::uint64_t>(0, kMaxOutput);
  const auto slice = input.ConsumeIntegralInRange<std::size_t>(1, 4096);
  const auto out_size = input.ConsumeIntegralInRange<std::size_t>(1, 70000);
  SlicedSource source(input.ConsumeRemainingBytes<std::uint8_t>(), slice);

  auto decoder = archive::make_entry_decoder(static_cast<std::uint16_t>(method), flags, declared, source);
  check(decoder.has_value(), "every listed method has a decoder");
  std::vector<std::uint8_t> out(out_size);
  std::uint64_t produced = 0;
  for (int reads = 0; reads < kMaxReads && produced < kMaxOutput; ++reads) {
    auto got = (*decoder)->read(out);
    if (!got || *got == 0) break;
    check(*got <= out.size(), "a read fits its buffer");
    produced += *got;
  }
  check((*decoder)->compressed_consumed() <= source.taken(), "no more is consumed than was read");
  return 0;
}
