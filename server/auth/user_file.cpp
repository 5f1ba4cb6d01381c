/*
 * Converts between the text of the user list and UserProfiles. Reading tries the layout with one
 * object per account and falls back to a plain map of name to hash when that fails or yields no
 * accounts; writing knows only the first layout. The member names are spelled out in both
 * read_profile and profile_to_json, so a change to one must be matched in the other or saved data
 * will not be read back.
 */
#include "server/auth/user_file.hpp"

#include "core/json/strict_reader.hpp"
#include "core/json/writer.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::server::auth {
namespace {

namespace json = core::json;

json::Result<UserProfile> read_profile(const json::Node& node) {
  UserProfile profile;
  json::ObjectReader reader{"UserProfile", node};
  reader.required("username", profile.username);
  reader.required("passwordHash", profile.password_hash);
  reader.defaulted("icon", profile.icon);
  reader.optional("totpSecret", profile.totp_secret);
  reader.defaulted("totpEnabled", profile.totp_enabled);
  reader.defaulted("initialPasswordFile", profile.initial_password_file);
  reader.optional("lastTotpStep", profile.last_totp_step);
  return reader.finish(profile);
}

json::Result<UserProfiles> read_profiles(const json::Node& node) {
  UserProfiles profiles;
  if (auto status = json::read(node, profiles, read_profile); !status) {
    return std::unexpected(std::move(status.error()));
  }
  return profiles;
}

UserProfiles convert_legacy(const std::map<std::string, std::string>& hashes) {
  UserProfiles profiles;
  for (const auto& [name, hash] : hashes) {
    // Skipped names are missing from converted_legacy too: two entries, one with a blank hash,
    // count as 1.
    if (core::text::trim(hash).empty()) continue;
    UserProfile profile;
    profile.username = name;
    profile.password_hash = hash;
    profiles.emplace(name, std::move(profile));
  }
  return profiles;
}

}  // namespace

std::expected<ParsedUsers, std::string> parse_users_file(std::string_view text) {
  auto profiles = json::read_text(text, read_profiles);
  // Only a result with accounts settles the layout; an empty one goes on to the second reading.
  if (profiles && !profiles->empty()) return ParsedUsers{std::move(*profiles), 0};

  auto legacy = json::read_text<std::map<std::string, std::string>>(text);
  if (legacy) {
    UserProfiles converted = convert_legacy(*legacy);
    const std::size_t count = converted.size();
    return ParsedUsers{std::move(converted), count};
  }
  if (profiles) return ParsedUsers{};  // "{}"
  return std::unexpected(profiles.error().message);
}

nlohmann::ordered_json profile_to_json(const UserProfile& profile) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["username"] = profile.username;
  object["passwordHash"] = profile.password_hash;
  object["icon"] = profile.icon;
  if (profile.totp_secret) object["totpSecret"] = *profile.totp_secret;
  object["totpEnabled"] = profile.totp_enabled;
  // Left out when false, which read_profile accepts because it does not require the member.
  if (profile.initial_password_file) object["initialPasswordFile"] = true;
  if (profile.last_totp_step) object["lastTotpStep"] = *profile.last_totp_step;
  return object;
}

std::string users_file_text(const UserProfiles& profiles) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  // The name is stored twice, as the key and as username inside the object, so a rename has to
  // change both.
  for (const auto& [name, profile] : profiles) object[name] = profile_to_json(profile);
  return core::json::to_pretty(object);
}

}  // namespace dravik::server::auth
