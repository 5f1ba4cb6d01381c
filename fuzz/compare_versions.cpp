// Version ordering: two texts on two lines; the order must be a strict weak
// order's comparison (reflexive equality, antisymmetric).

#include "core/api/versions/compare_versions.hpp"
#include "fuzz/fuzz_check.hpp"

namespace versions = dravik::core::api::versions;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto rest = dravik::fuzz::as_text(data, size);
  const auto a = dravik::fuzz::take_line(rest);
  const auto b = dravik::fuzz::take_line(rest);
  check(versions::compare_versions(a, a) == 0, "a text equals itself");
  const auto ab = versions::compare_versions(a, b);
  const auto ba = versions::compare_versions(b, a);
  check((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0), "antisymmetric");
  return 0;
}
