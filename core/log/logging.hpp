#pragma once

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dravik::core::log {

// Used when no override is given, or when the override does not parse.
inline constexpr std::string_view kDefaultFilter = "info,dravik_server=info";

struct LogSettings {
  // Directives replacing the default filter (see LevelFilter); absent or blank
  // means the default.
  std::optional<std::string> filter_override;
  // Colour the level label on the console.
  bool colour = false;
};

struct LogSetupReport {
  std::string filter;  // the directives in force
  bool override_used = false;
  // Why a given override was set aside for the default, for the caller to log.
  std::optional<std::string> override_rejection;
};

// Points every logger at one output and sets each logger's level from the
// filter. `output` replaces the console on standard output (tests capture lines
// with it); it gets the line layout of make_line_formatter(). May be called
// again to change the output or the filter; existing loggers follow.
// Before the first call loggers exist but write nowhere.
std::expected<LogSetupReport, std::string> setup(const LogSettings& settings,
                                                 spdlog::sink_ptr output = nullptr);

// The logger for a target named like a Rust module path ("dravik_server",
// "dravik_server::auth::jwt"), created on first use. Thread-safe; keep the
// pointer rather than asking again on a hot path.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace dravik::core::log
