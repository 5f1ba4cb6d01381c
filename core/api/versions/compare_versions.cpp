/*
 * Splits both texts into parts and compares them pair by pair; the first unequal pair decides.
 */
#include "core/api/versions/compare_versions.hpp"

#include <cstdint>
#include <vector>

#include "core/api/versions/decimal_part.hpp"

namespace dravik::core::api::versions {
namespace {

// Empty parts are kept, so even empty text gives one part.
std::vector<std::string_view> split_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto cut = text.find_first_of(".-");
    parts.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return parts;
    text.remove_prefix(cut + 1);
  }
}


}  // namespace

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto left = split_parts(a);
  const auto right = split_parts(b);
  const std::size_t shared = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < shared; ++i) {
    // As numbers 10 beats 9, so 21.1.10 sorts above 21.1.9.
    const auto x = parse_decimal_part<std::uint64_t>(left[i]);
    const auto y = parse_decimal_part<std::uint64_t>(right[i]);
    const auto order = x && y ? *x <=> *y : left[i].compare(right[i]) <=> 0;
    if (order != 0) return order;
  }
  // Whole texts are measured, so 1.01 ranks above 1.1 although their parts are equal.
  return a.size() <=> b.size();
}

}  // namespace dravik::core::api::versions
