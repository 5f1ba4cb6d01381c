#include "server/players/player_files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <array>
#include <ctime>

#include "core/fs/atomic_file.hpp"
#include "core/json/nlohmann_bridge.hpp"
#include "core/json/parser.hpp"
#include "core/log/logging.hpp"
#include "core/text/case.hpp"
#include "server/instance/bounded_text_file.hpp"

namespace dravik::server::players {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "dravik_server::players";
constexpr std::array<std::string_view, 4> kOptionalMembers = {"created", "expires", "reason", "source"};
constexpr std::string_view kOfflinePrefix = "OfflinePlayer:";
constexpr std::string_view kNeverJoined = "{} has never joined this server; ban them while it runs";
constexpr std::string_view kListLeftUnchanged = "{} could not be used and was left unchanged: {}";
constexpr std::string_view kNotAnArray = "it does not hold a JSON array";
constexpr std::string_view kNotAFile = "it is not a regular file";
constexpr std::string_view kNeverExpires = "forever";
constexpr std::string_view kBanSource = "Server";

std::expected<json, std::string> parse_json(std::string_view text) {
  auto document = core::json::parse(text);
  if (!document) return std::unexpected(document.error().message);
  auto value = core::json::to_nlohmann(document->root());
  if (!value) return std::unexpected(value.error().message);
  return std::move(*value);
}

std::string text_member(const json& entry, std::string_view key) {
  const auto found = entry.find(key);
  if (found == entry.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (core::text::ascii_lower(a[i]) != core::text::ascii_lower(b[i])) return false;
  }
  return true;
}

// Absent is fine (nothing to read); anything else unreadable is the reason.
// The game owns the server folder: a link planted in a list's place is not a
// regular file here, and is never read through.
std::expected<std::optional<std::string>, std::string> read_if_present(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) return std::nullopt;
  if (status.type() != fs::file_type::regular) return std::unexpected(std::string(kNotAFile));
  auto text = instance::read_bounded_text_file_at(AT_FDCWD, path, kMaxPlayerFileBytes, instance::LinkPolicy::Refuse);
  if (!text) return std::unexpected(text.error().message);
  return std::move(*text);
}

std::optional<std::string> cached_uuid(const fs::path& server_dir, std::string_view name) {
  auto text = read_if_present(server_dir / kUserCacheFile);
  if (!text || !*text) return std::nullopt;
  return user_cache_uuid(**text, name);
}

// The ban list as an array, or why it must not be rewritten.
std::expected<json, OfflineEditError> read_ban_list(const fs::path& path) {
  const auto refuse = [](std::string_view reason) {
    return std::unexpected(OfflineEditError{OfflineEditError::Kind::File,
                                            fmt::format(fmt::runtime(kListLeftUnchanged), kBannedPlayersFile, reason)});
  };
  auto text = read_if_present(path);
  if (!text) return refuse(text.error());
  if (!*text) return json::array();
  auto value = parse_json(**text);
  if (!value) return refuse(value.error());
  if (!value->is_array()) return refuse(kNotAnArray);
  return std::move(*value);
}

// Every entry but those naming the player, in order.
json without_player(const json& entries, std::string_view name, bool& removed) {
  json kept = json::array();
  removed = false;
  for (const json& entry : entries) {
    if (entry_names_player(entry, name)) {
      removed = true;
      continue;
    }
    kept.push_back(entry);
  }
  return kept;
}

// Compact, members sorted by name (json keeps objects sorted), only the
// escapes JSON requires.
std::expected<void, OfflineEditError> write_ban_list(const fs::path& path, const json& entries) {
  const std::string text = entries.dump(-1, ' ', false, json::error_handler_t::replace);
  if (auto written = core::fs::write_file_atomic(path, text); !written) {
    return std::unexpected(OfflineEditError{OfflineEditError::Kind::File, written.error().message()});
  }
  return {};
}

}  // namespace

std::expected<json, std::string> player_list_entries(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  json entries = json::array();
  if (!value->is_array()) return entries;
  for (const json& element : *value) {
    if (!element.is_object()) continue;
    json entry = json::object();
    entry["uuid"] = text_member(element, "uuid");
    entry["name"] = text_member(element, "name");
    for (std::string_view key : kOptionalMembers) {
      if (element.contains(key)) entry[std::string(key)] = text_member(element, key);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

json read_player_list(const fs::path& server_dir, std::string_view file_name) {
  const auto warn = [file_name](std::string_view reason) {
    core::log::logger(kLogTarget)->warn("Could not read {}: {}", file_name, reason);
    return json::array();
  };
  auto text = read_if_present(server_dir / file_name);
  if (!text) return text.error() == kNotAFile ? json::array() : warn(text.error());
  if (!*text) return json::array();
  auto entries = player_list_entries(**text);
  if (!entries) return warn(entries.error());
  return std::move(*entries);
}

std::optional<std::string> user_cache_uuid(std::string_view text, std::string_view name) {
  auto value = parse_json(text);
  if (!value || !value->is_array()) return std::nullopt;
  for (const json& element : *value) {
    if (!element.is_object() || !equal_ignoring_ascii_case(text_member(element, "name"), name)) continue;
    const auto uuid = element.find("uuid");
    if (uuid != element.end() && uuid->is_string()) return uuid->get<std::string>();
  }
  return std::nullopt;
}

std::string offline_player_uuid(std::string_view name) {
  std::string input(kOfflinePrefix);
  input.append(name);
  std::array<unsigned char, 16> bytes{};
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), bytes.data(), &length, EVP_md5(), nullptr);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x30);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text += fmt::format("{:02x}", bytes[i]);
  }
  return text;
}

bool entry_names_player(const json& entry, std::string_view name) {
  if (!entry.is_object()) return false;
  const auto found = entry.find("name");
  return found != entry.end() && found->is_string() &&
         equal_ignoring_ascii_case(found->get_ref<const std::string&>(), name);
}

std::string ban_timestamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  std::array<char, 64> buffer{};
  const std::size_t size = std::strftime(buffer.data(), buffer.size(), "%Y-%m-%d %H:%M:%S %z", &local);
  const std::string_view text(buffer.data(), size);
  if (text.size() < 2) return std::string(text);
  return fmt::format("{}:{}", text.substr(0, text.size() - 2), text.substr(text.size() - 2));  // "+0200" -> "+02:00"
}

std::expected<void, OfflineEditError> ban_player_offline(const fs::path& server_dir, const OfflineBan& ban) {
  const std::optional<std::string> cached = cached_uuid(server_dir, ban.name);
  if (!cached && ban.online_mode) {
    return std::unexpected(
        OfflineEditError{OfflineEditError::Kind::NeverJoined, fmt::format(fmt::runtime(kNeverJoined), ban.name)});
  }
  std::error_code ec;
  fs::create_directories(server_dir, ec);
  if (ec) return std::unexpected(OfflineEditError{OfflineEditError::Kind::File, ec.message()});
  const fs::path path = server_dir / kBannedPlayersFile;
  auto entries = read_ban_list(path);
  if (!entries) return std::unexpected(std::move(entries.error()));
  bool replaced = false;
  json updated = without_player(*entries, ban.name, replaced);
  const bool blank_reason = !ban.reason || ban.reason->empty();
  updated.push_back(json{{"created", ban.created},
                         {"expires", kNeverExpires},
                         {"name", ban.name},
                         {"reason", blank_reason ? std::string(kDefaultBanReason) : *ban.reason},
                         {"source", kBanSource},
                         {"uuid", cached ? *cached : offline_player_uuid(ban.name)}});
  return write_ban_list(path, updated);
}

std::expected<bool, OfflineEditError> unban_player_offline(const fs::path& server_dir, std::string_view name) {
  const fs::path path = server_dir / kBannedPlayersFile;
  auto entries = read_ban_list(path);
  if (!entries) return std::unexpected(std::move(entries.error()));
  bool removed = false;
  const json kept = without_player(*entries, name, removed);
  if (!removed) return false;
  if (auto written = write_ban_list(path, kept); !written) return std::unexpected(std::move(written.error()));
  return true;
}

}  // namespace dravik::server::players
