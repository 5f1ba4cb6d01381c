/*
 * Settles the CurseForge key and the execution driver from configuration and environment. The two
 * go opposite ways: a configured key beats the environment, while a recognised driver name in the
 * environment beats the configured one.
 */
#include "server/config/overrides.hpp"

#include "core/api/curseforge/api_key.hpp"
#include "core/text/case.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::server::config {

// No key ships with the panel: an unset key leaves CurseForge inactive.
std::string builtin_curseforge_api_key() { return {}; }

std::string resolve_curseforge_api_key(std::string_view configured_key, const EnvLookup& env) {
  if (std::string configured = core::text::trim(configured_key); !configured.empty()) return configured;
  auto value = utf8_env(env, kCurseforgeKeyVariable);
  // Read only when the first variable is unset or not UTF-8; a first value that normalises to
  // nothing does not lead here.
  if (!value) value = utf8_env(env, kFallbackCurseforgeKeyVariable);
  if (value) {
    if (std::string key = core::api::curseforge::normalize_api_key(*value); !key.empty()) return key;
  }
  return builtin_curseforge_api_key();
}

std::string resolve_curseforge_api_key(const ConfigStore& store, const EnvLookup& env) {
  return resolve_curseforge_api_key(store.current_server_config().curseforge_api_key, env);
}

ExecutionDriverKind execution_driver_from_env(ExecutionDriverKind configured, const EnvLookup& env) {
  const auto value = utf8_env(env, kExecutionDriverVariable);
  if (!value) return configured;
  // " Docker " selects docker; an unrecognised name leaves the configured driver in place without
  // an error.
  const std::string chosen = core::text::ascii_lower(core::text::trim(*value));
  if (chosen == "docker") return ExecutionDriverKind::docker;
  if (chosen == "native") return ExecutionDriverKind::native;
  return configured;
}

}  // namespace dravik::server::config
