#include "server/config/overrides.hpp"

#include "core/text/case.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::server::config {
namespace {

std::string_view strip_surrounding(std::string_view text, char quote) {
  while (!text.empty() && text.front() == quote) text.remove_prefix(1);
  while (!text.empty() && text.back() == quote) text.remove_suffix(1);
  return text;
}

// Values pasted into .env files often keep their quotes.
std::string unquoted_env_key(std::string_view value) {
  const std::string trimmed = core::text::trim(value);
  return std::string(strip_surrounding(strip_surrounding(trimmed, '"'), '\''));
}

}  // namespace

std::string builtin_curseforge_api_key() { return {}; }

std::string resolve_curseforge_api_key(std::string_view configured_key, const EnvLookup& env) {
  if (std::string configured = core::text::trim(configured_key); !configured.empty()) return configured;
  auto value = utf8_env(env, kCurseforgeKeyVariable);
  if (!value) value = utf8_env(env, kFallbackCurseforgeKeyVariable);
  if (value) {
    if (std::string key = unquoted_env_key(*value); !key.empty()) return key;
  }
  return builtin_curseforge_api_key();
}

std::string resolve_curseforge_api_key(const ConfigStore& store, const EnvLookup& env) {
  return resolve_curseforge_api_key(store.current_server_config().curseforge_api_key, env);
}

ExecutionDriverKind execution_driver_from_env(ExecutionDriverKind configured, const EnvLookup& env) {
  const auto value = utf8_env(env, kExecutionDriverVariable);
  if (!value) return configured;
  const std::string chosen = core::text::ascii_lower(core::text::trim(*value));
  if (chosen == "docker") return ExecutionDriverKind::docker;
  if (chosen == "native") return ExecutionDriverKind::native;
  return configured;
}

}  // namespace dravik::server::config
