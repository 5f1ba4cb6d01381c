#pragma once

#include <chrono>
#include <string>

namespace dravik::server::web::http {

// The IMF-fixdate form of RFC 9110, always in English and GMT:
// "Sun, 06 Nov 1994 08:49:37 GMT". Fractions of a second are dropped.
std::string format_http_date(std::chrono::system_clock::time_point time);

}  // namespace dravik::server::web::http
