#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace dravik::core::util {

// Equality of secrets (tokens, digests) in time that depends only on the lengths, so a caller
// cannot learn how many leading bytes matched. Different lengths are simply unequal.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace dravik::core::util
