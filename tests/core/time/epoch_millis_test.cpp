/*
 * Pins the conversion between system clock time points and signed 64-bit milliseconds since the
 * Unix epoch. The limits used here hold for a clock that counts nanoseconds in 64 bits, which
 * covers about 9223372036854.78 ms on either side of the epoch.
 */
#include "core/time/epoch_millis.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace dravik::core::time {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

const system_clock::time_point kSample = sys_days{2024y / May / 1} + 12h + 34min + 56s + 789ms;

TEST(EpochMillisTest, ConvertsBothWays) {
  EXPECT_EQ(to_unix_millis(kSample), 1714566896789);
  EXPECT_EQ(from_unix_millis(1714566896789), kSample);
  EXPECT_EQ(to_unix_millis(system_clock::time_point{}), 0);
  EXPECT_EQ(from_unix_millis(-1), system_clock::time_point{} - 1ms);
}

TEST(EpochMillisTest, RoundsTowardsThePast) {
  EXPECT_EQ(to_unix_millis(kSample + 999us), 1714566896789);
  // This is -0.000001 ms. Rounding down gives -1, where a plain duration_cast would cut towards
  // zero and give 0.
  EXPECT_EQ(to_unix_millis(system_clock::time_point{} - 1ns), -1);
  EXPECT_EQ(to_unix_millis(system_clock::time_point::min()), -9223372036855);
  EXPECT_EQ(to_unix_millis(system_clock::time_point::max()), 9223372036854);
}

TEST(EpochMillisTest, ClampsValuesTheClockCannotHold) {
  EXPECT_EQ(from_unix_millis(std::numeric_limits<std::int64_t>::max()), system_clock::time_point::max());
  EXPECT_EQ(from_unix_millis(std::numeric_limits<std::int64_t>::min()), system_clock::time_point::min());
  // This needs 9223372036855000000 ns, more than the largest 64-bit value 9223372036854775807. One
  // millisecond less still fits and must convert exactly.
  EXPECT_EQ(from_unix_millis(9223372036855), system_clock::time_point::max());
  EXPECT_EQ(from_unix_millis(9223372036854), system_clock::time_point{9223372036854ms});
  EXPECT_EQ(from_unix_millis(-9223372036855), system_clock::time_point::min());
  EXPECT_EQ(from_unix_millis(-9223372036854), system_clock::time_point{-9223372036854ms});
}

TEST(EpochMillisTest, NowIsBetweenTwoReadingsOfTheClock) {
  const std::int64_t before = to_unix_millis(system_clock::now());
  const std::int64_t now = now_unix_millis();
  const std::int64_t after = to_unix_millis(system_clock::now());
  // Equality is allowed because the readings can fall in the same millisecond.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace dravik::core::time
