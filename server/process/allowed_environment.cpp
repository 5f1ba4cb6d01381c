/*
 * Turns the process's environ block into a list of pairs and filters such a list by a fixed set of
 * names. The filter works on whatever list it is handed and never reads environ itself.
 */
#include "server/process/allowed_environment.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "core/text/case.hpp"


namespace dravik::server::process {
namespace {

// Lower-cased; names are compared without ASCII case.
constexpr std::array<std::string_view, 6> kAllowedNames{"path", "home", "temp", "tmp", "systemroot", "userprofile"};

bool is_allowed(std::string_view name) {
  const std::string lower = core::text::ascii_lower(name);
  return std::find(kAllowedNames.begin(), kAllowedNames.end(), lower) != kAllowedNames.end();
}

}  // namespace

EnvironmentList copy_allowed_environment(const EnvironmentList& panel) {
  EnvironmentList allowed;
  for (const auto& [name, value] : panel) {
    // Duplicates are kept: with both "PATH" and "Path" in the list, both pass.
    if (is_allowed(name)) allowed.emplace_back(name, value);
  }
  return allowed;
}

EnvironmentList current_environment() {
  EnvironmentList list;
  for (char** entry = ::environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The first "=" splits the entry, so "A=b=c" gives the name "A" and the value "b=c".
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    list.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return list;
}

}  // namespace dravik::server::process
