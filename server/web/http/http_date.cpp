/*
 * Splits a system clock time into a UTC day and a time of day, then formats both with fixed
 * English names, so the locale plays no part.
 */
#include "server/web/http/http_date.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace dravik::server::web::http {

namespace {

// Sunday must stay first: c_encoding() numbers it 0.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string format_http_date(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(time);
  // Rounding down, not toward zero, keeps the remainder within 0 to 86399 seconds even before
  // 1970; 784111777 gives day 9075 and 31777 seconds, or 08:49:37.
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss clock{seconds - day};
  // Months count from 1, so November, 11, reads index 10.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                     kWeekdays[weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
                     kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

}  // namespace dravik::server::web::http
