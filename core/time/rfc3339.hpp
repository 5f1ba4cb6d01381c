#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace dravik::core::time {

// How many fraction digits follow the seconds. auto_si picks the shortest of 0, 3, 6 or 9 digits
// that shows the time exactly (".5" is written ".500", a whole second gets no fraction).
enum class SecondsFormat { secs, millis, micros, nanos, auto_si };

// UTC with the offset written as "+00:00": "2024-05-01T12:34:56.789+00:00". Digits beyond the
// chosen width are cut off (rounded towards the past), never rounded up.
std::string format_rfc3339(std::chrono::system_clock::time_point time,
                           SecondsFormat format = SecondsFormat::auto_si);

// The same with "Z" for the offset: "2024-05-01T12:34:56.789Z".
std::string format_rfc3339_z(std::chrono::system_clock::time_point time,
                             SecondsFormat format = SecondsFormat::auto_si);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" and converts it to UTC. "t", "z" and a
// space instead of "T" are accepted too; the fraction has 1 to 9 digits. Leap seconds (":60") and
// times the system clock cannot hold (before 1677 or after 2262) are refused. Error: a sentence
// starting "Invalid RFC 3339 time stamp: ".
std::expected<std::chrono::system_clock::time_point, std::string> parse_rfc3339(std::string_view text);

}  // namespace dravik::core::time
