// Semantic versions: any text is read without crashing; the order of two
// versions (the input split at its first newline) is a strict total order
// consistent with equality.

#include <compare>

#include "core/util/semver.hpp"
#include "fuzz/fuzz_check.hpp"

namespace util = dravik::core::util;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = dravik::fuzz::as_text(data, size);
  const auto split = text.find('\n');
  auto a = util::parse_semver(text.substr(0, split));
  auto b = util::parse_semver(split == std::string_view::npos ? std::string_view{} : text.substr(split + 1));
  if (a) check(util::compare_semver(*a, *a) == std::strong_ordering::equal, "a version equals itself");
  if (a && b) {
    const auto ab = util::compare_semver(*a, *b);
    const auto ba = util::compare_semver(*b, *a);
    check((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0), "the order is antisymmetric");
    check((ab == 0) == (*a == *b), "equal in order means equal");
  }
  return 0;
}
