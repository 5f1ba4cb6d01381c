/*
 * Reads logging settings from the environment; an unset filter variable leaves the override
 * absent, while an empty one is stored as empty text.
 */
#include "core/log/environment_settings.hpp"

#include <cstdlib>

namespace dravik::core::log {

LogSettings settings_from_environment() {
  LogSettings settings;
  if (const char* filter = std::getenv(kFilterVariable)) {
    settings.filter_override = filter;
  }
  const char* no_colour = std::getenv(kNoColourVariable);
  settings.colour = no_colour == nullptr || *no_colour == '\0';
  return settings;
}

}  // namespace dravik::core::log
