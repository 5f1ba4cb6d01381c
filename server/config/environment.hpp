#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dravik::server::config {

// Reads one environment variable: its raw bytes, or nothing when unset.
// Functions that consult the environment take one of these so that tests can
// hand them a table instead of changing the process environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The real process environment.
std::optional<std::string> read_process_env(std::string_view name);

// The variable's value when it is set and valid UTF-8; a value that is not
// UTF-8 counts as unset.
std::optional<std::string> utf8_env(const EnvLookup& env, std::string_view name);

}  // namespace dravik::server::config
