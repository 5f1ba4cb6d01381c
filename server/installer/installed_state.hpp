#pragma once

#include <string>
#include <string_view>

#include "core/json/strict_reader.hpp"

namespace dravik::server::installer {

// What a server folder holds, as its installed-state marker records it.
struct InstalledServerState {
  std::string minecraft_version;
  std::string loader_type;
  std::string loader_version;
  friend bool operator==(const InstalledServerState&, const InstalledServerState&) = default;
};

// The marker's text: all three members required and strings, others
// skipped, a repeated one refused; errors name "struct InstalledServerState".
core::json::Result<InstalledServerState> read_installed_state(std::string_view text);
// Two-space pretty JSON in member order, no newline after the closing brace.
std::string write_installed_state_text(const InstalledServerState& state);

}  // namespace dravik::server::installer
