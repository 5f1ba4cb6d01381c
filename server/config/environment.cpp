/*
 * Reads environment variables, raw from the process or through a caller's lookup with a UTF-8
 * check.
 */
#include "server/config/environment.hpp"

#include <cstdlib>

#include "core/text/utf8.hpp"

namespace dravik::server::config {

std::optional<std::string> read_process_env(std::string_view name) {
  // getenv needs a NUL-terminated name, which a string_view does not promise.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> utf8_env(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || !core::text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace dravik::server::config
