#pragma once

#include <string>
#include <string_view>

#include "server/config/config_store.hpp"
#include "server/config/environment.hpp"
#include "server/config/server_config.hpp"

namespace dravik::server::config {

inline constexpr std::string_view kCurseforgeKeyVariable = "CURSEFORGE_API_KEY";
inline constexpr std::string_view kFallbackCurseforgeKeyVariable = "TOVRIN_CURSEFORGE_API_KEY";
inline constexpr std::string_view kExecutionDriverVariable = "DRAVIK_EXECUTION_DRIVER";

// The panel ships no CurseForge key of its own: always empty.
std::string builtin_curseforge_api_key();

// The CurseForge key to use: the configured one (trimmed), else
// CURSEFORGE_API_KEY, else TOVRIN_CURSEFORGE_API_KEY (trimmed, then
// surrounding double and single quotes removed), else the built-in key.
// Empty means "not configured". A first variable that is set, even to an
// empty value, hides the second one.
std::string resolve_curseforge_api_key(std::string_view configured_key, const EnvLookup& env = read_process_env);
std::string resolve_curseforge_api_key(const ConfigStore& store, const EnvLookup& env = read_process_env);

// DRAVIK_EXECUTION_DRIVER ("docker" or "native", any case, surrounding white
// space ignored) overrides the configured driver; any other value is ignored.
ExecutionDriverKind execution_driver_from_env(ExecutionDriverKind configured,
                                              const EnvLookup& env = read_process_env);

}  // namespace dravik::server::config
