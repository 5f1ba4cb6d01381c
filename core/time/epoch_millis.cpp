/*
 * Converts between system clock time points and whole Unix milliseconds, flooring on the way out
 * and clamping on the way in.
 */
#include "core/time/epoch_millis.hpp"

namespace dravik::core::time {
namespace {

using std::chrono::system_clock;
using Millis = std::chrono::milliseconds;

}  // namespace

std::int64_t to_unix_millis(system_clock::time_point time) {
  return std::chrono::floor<Millis>(time.time_since_epoch()).count();
}

system_clock::time_point from_unix_millis(std::int64_t millis) {
  // Rounding both limits inwards keeps every value between them representable, so the cast to the
  // clock's own unit below cannot overflow; values outside are answered before that cast.
  constexpr auto kEarliest = std::chrono::ceil<Millis>(system_clock::time_point::min().time_since_epoch());
  constexpr auto kLatest = std::chrono::floor<Millis>(system_clock::time_point::max().time_since_epoch());
  if (millis < kEarliest.count()) return system_clock::time_point::min();
  if (millis > kLatest.count()) return system_clock::time_point::max();
  return system_clock::time_point{std::chrono::duration_cast<system_clock::duration>(Millis{millis})};
}

std::int64_t now_unix_millis() { return to_unix_millis(system_clock::now()); }

}  // namespace dravik::core::time
