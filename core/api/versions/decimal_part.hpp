#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace dravik::core::api::versions {

// A version part read as an unsigned decimal number: an optional "+", then
// digits only, no overflow of T.
template <class T>
std::optional<T> parse_decimal_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  T value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

}  // namespace dravik::core::api::versions
