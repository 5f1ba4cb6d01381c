#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "server/auth/user_store.hpp"

namespace dravik::server::auth {

struct ParsedUsers {
  UserProfiles profiles;
  // Accounts read from the older layout (name to bare hash); 0 for profiles.
  std::size_t converted_legacy = 0;
};

// Reads users.json: the profile layout, or else the older name-to-hash map
// (members whose hash is blank are dropped). Error: why neither layout fits,
// as the JSON reader words it for the profile layout.
std::expected<ParsedUsers, std::string> parse_users_file(std::string_view text);

// The profile object as written to users.json: username, passwordHash, icon,
// totpSecret (only when set), totpEnabled, initialPasswordFile (only when set),
// lastTotpStep (only when set).
nlohmann::ordered_json profile_to_json(const UserProfile& profile);

// The whole users.json: pretty-printed, two-space indent, one member per
// account in the map's order, no trailing newline; "{}" when empty.
std::string users_file_text(const UserProfiles& profiles);

}  // namespace dravik::server::auth
