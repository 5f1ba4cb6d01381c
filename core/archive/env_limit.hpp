#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace dravik::core::archive {

// A limit tuned by an environment variable, read afresh on every call. The
// value counts when it is valid UTF-8 and, trimmed of white space, is one or
// more ASCII digits with at most one leading "+" that fit the type; anything
// else (unset, empty, a sign alone, "-", other characters, too large) gives
// the default without complaint. 0 is a valid value.
std::uint64_t env_limit_u64(const char* variable, std::uint64_t fallback);
std::size_t env_limit_usize(const char* variable, std::size_t fallback);

// The parsing rule above applied to a text; none when it does not hold.
std::optional<std::uint64_t> parse_limit_value(std::string_view text);

}  // namespace dravik::core::archive
