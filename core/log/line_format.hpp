#pragma once

#include <spdlog/formatter.h>

#include <memory>

namespace dravik::core::log {

// The layout of every log line, e.g.
//   2026-12-14T08:34:57.123456Z  WARN dravik_server::auth::jwt: token expired
// RFC 3339 time in UTC with microseconds, the level upper-case and padded to
// five columns (the colour range of a colour sink), the target, the message.
std::unique_ptr<spdlog::formatter> make_line_formatter();

}  // namespace dravik::core::log
