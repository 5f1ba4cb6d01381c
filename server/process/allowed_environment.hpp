#pragma once

#include <string>
#include <utility>
#include <vector>

namespace dravik::server::process {

using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

// The variables of `panel` a server may see: PATH, HOME, TEMP, TMP,
// SYSTEMROOT and USERPROFILE, names compared without ASCII case and passed
// on exactly as written, in the panel's order. Nothing else (no JAVA_HOME,
// no locale, no secrets) reaches a server.
EnvironmentList copy_allowed_environment(const EnvironmentList& panel);

// The panel's own environment; entries without "=" are skipped.
EnvironmentList current_environment();

}  // namespace dravik::server::process
