/*
 * Lets an environment variable override the configured flag in both directions, so it can also
 * switch the mode off.
 */
#include "server/net/cloud_mode.hpp"

#include "core/text/case.hpp"

namespace dravik::server::net {

bool cloud_mode_enabled(bool configured, const config::EnvLookup& env) {
  const auto value = config::utf8_env(env, kCloudEnabledVariable);
  if (!value) return configured;
  return core::text::ascii_lower(*value) == "true" || *value == "1";
}

}  // namespace dravik::server::net
