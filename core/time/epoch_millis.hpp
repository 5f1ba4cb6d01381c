#pragma once

#include <chrono>
#include <cstdint>

namespace dravik::core::time {

// Milliseconds since 1970-01-01T00:00:00Z, rounded towards the past (-1 ns gives -1).
std::int64_t to_unix_millis(std::chrono::system_clock::time_point time);

// The inverse; values beyond what the clock can hold (about year 1677 to 2262) are clamped to
// the clock's earliest or latest time point.
std::chrono::system_clock::time_point from_unix_millis(std::int64_t millis);

std::int64_t now_unix_millis();

}  // namespace dravik::core::time
