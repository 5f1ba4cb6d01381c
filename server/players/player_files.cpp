/*
 * Reads a server's JSON player lists for display and edits its ban list on disk. The JSON text
 * goes through one streaming reader, which hands elements to a callback: one caller gathers
 * displayed entries, one looks for a UUID, and one copies raw text into a new list. A ban finds or
 * derives the UUID, builds its entry, rewrites the list in memory, checks it against the read
 * limits and only then writes the file. An unban uses the same rewrite with nothing to append.
 */
#include "server/players/player_files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <functional>

#include "core/fs/atomic_file.hpp"
#include "core/json/node.hpp"
#include "core/json/parser.hpp"
#include "core/log/logging.hpp"
#include "core/text/case.hpp"
#include "server/instance/bounded_text_file.hpp"

namespace dravik::server::players {

namespace fs = std::filesystem;
using core::json::Node;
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
constexpr std::string_view kTooManyBans =
    "banned-players.json is full: it can hold {} entries and still be read back. Pardon a player first.";
constexpr std::string_view kBanListTooLarge =
    "banned-players.json is full: with this ban it would be larger than {} bytes and could not be read back. "
    "Pardon a player first.";
constexpr std::string_view kBanEntryTooLong =
    "This ban would be longer than {} bytes and could not be read back; shorten its reason.";

constexpr core::json::StreamLimits kListLimits{kMaxPlayerListEntries, kMaxPlayerListEntryBytes};

// Hands each element of a list file's top-level array to `visit` as it is
// read, holding no more than one at a time; also an element the text's
// syntax error cut short, which the error then outweighs. True when the
// value is an array. Errors: the parser's message, or the limit passed.
std::expected<bool, std::string> for_each_list_element(std::string text,
                                                        const std::function<void(const Node&)>& visit) {
  // An error may be known only after earlier elements were visited, so a caller must discard what
  // it gathered when this fails.
  auto document = core::json::parse_streamed(std::move(text), kListLimits, [&visit](const Node& item) {
    visit(item);
    return core::json::Status{};
  });
  if (!document) return std::unexpected(std::move(document.error().message));
  if (document->syntax_error()) return std::unexpected(document->syntax_error()->message);
  return document->root().type() == Node::Type::Array;
}

// Elements failing this test are skipped for display, yet a rewrite keeps their text, since they
// cannot be matched to a player.
bool is_whole_object(const Node& node) { return node.intact() && node.type() == Node::Type::Object; }

// The member a JSON object gives `key` when read whole: of several, the last.
const Node* member_value(const Node& object, std::string_view key) {
  const Node* found = nullptr;
  for (const auto& member : object.members()) {
    if (member.key == key) found = &member.value;
  }
  return found;
}

// A missing member and one that is not a string both give "", so a caller that must tell them
// apart has to use member_value.
std::string text_member(const Node& entry, std::string_view key) {
  const Node* value = member_value(entry, key);
  const auto* text = value ? value->get<std::string>() : nullptr;
  return text ? *text : std::string();
}

// An optional member that is absent stays absent, while one of the wrong type shows as "".
// {"name":"Al","reason":5} becomes uuid "", name "Al" and reason "", without created, expires or
// source.
json displayed_entry(const Node& element) {
  json entry = json::object();
  entry["uuid"] = text_member(element, "uuid");
  entry["name"] = text_member(element, "name");
  for (std::string_view key : kOptionalMembers) {
    if (member_value(element, key)) entry[std::string(key)] = text_member(element, key);
  }
  return entry;
}

// The length test comes first because the loop indexes both strings by the length of a.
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
  // The path could change after the status check, so links are refused again at the read itself,
  // which also caps the size.
  auto text = instance::read_bounded_text_file_at(AT_FDCWD, path, kMaxPlayerFileBytes, instance::LinkPolicy::Refuse);
  if (!text) return std::unexpected(text.error().message);
  return std::move(*text);
}

// An unreadable cache counts the same as one without the name. An online-mode ban then ends as
// NeverJoined, and an offline-mode ban derives the UUID.
std::optional<std::string> cached_uuid(const fs::path& server_dir, std::string_view name) {
  auto text = read_if_present(server_dir / kUserCacheFile);
  if (!text || !*text) return std::nullopt;
  return user_cache_uuid(std::move(**text), name);
}

// The player's own entries: objects whose name (of several, the last, as
// when the file is read whole) matches.
bool names_player(const Node& element, std::string_view name) {
  // Looks at the member itself and not through text_member, whose "" for a missing name would
  // equal an empty search name.
  if (!is_whole_object(element)) return false;
  const Node* value = member_value(element, "name");
  const auto* text = value ? value->get<std::string>() : nullptr;
  return text && equal_ignoring_ascii_case(*text, name);
}

// The bytes an element was read from.
std::string_view element_text(const Node& element) {
  // The view points into the parser's source text, so it must be copied before the document goes
  // away; list_without_player appends it to its own string during the visit.
  return element.source()->text().substr(element.begin_offset(), element.end_offset() - element.begin_offset());
}

// The ban list without the player's entries and with `appended`, or why it
// must not be rewritten.
std::expected<RewrittenList, OfflineEditError> rewritten_ban_list(const fs::path& path, std::string_view name,
                                                                  std::string_view appended) {
  const auto refuse = [](std::string_view reason) {
    return std::unexpected(OfflineEditError{OfflineEditError::Kind::File,
                                            fmt::format(fmt::runtime(kListLeftUnchanged), kBannedPlayersFile, reason)});
  };
  auto text = read_if_present(path);
  if (!text) return refuse(text.error());
  // A missing file is treated as an empty array, so a first ban yields a list of one entry and an
  // unban finds nothing to remove.
  auto rewritten = list_without_player(*text ? std::move(**text) : std::string("[]"), name, appended);
  if (!rewritten) return refuse(rewritten.error());
  return std::move(*rewritten);
}

// A list the panel writes must pass the limits it reads lists with:
// otherwise the ban would be the last edit of the list, shown as unreadable
// and never rewritten again.
std::optional<OfflineEditError> past_read_limits(const RewrittenList& rewritten, std::string_view appended) {
  using Kind = OfflineEditError::Kind;
  // The entry is tested before the whole list, so that an overlong reason is reported as such and
  // not as a full list.
  if (appended.size() > kMaxPlayerListEntryBytes) {
    return OfflineEditError{Kind::EntryTooLong, fmt::format(fmt::runtime(kBanEntryTooLong), kMaxPlayerListEntryBytes)};
  }
  // The limit itself is allowed: a list of exactly 50000 entries passes and one of 50001 is
  // refused.
  if (rewritten.entries > kMaxPlayerListEntries) {
    return OfflineEditError{Kind::ListFull, fmt::format(fmt::runtime(kTooManyBans), kMaxPlayerListEntries)};
  }
  if (rewritten.text.size() > kMaxPlayerFileBytes) {
    return OfflineEditError{Kind::ListFull, fmt::format(fmt::runtime(kBanListTooLarge), kMaxPlayerFileBytes)};
  }
  return std::nullopt;
}

std::expected<void, OfflineEditError> write_ban_list(const fs::path& path, std::string_view text) {
  if (auto written = core::fs::write_file_atomic(path, text); !written) {
    return std::unexpected(OfflineEditError{OfflineEditError::Kind::File, written.error().message()});
  }
  return {};
}

}  // namespace

std::expected<json, std::string> player_list_entries(std::string text) {
  json entries = json::array();
  const auto is_array = for_each_list_element(std::move(text), [&entries](const Node& element) {
    if (is_whole_object(element)) entries.push_back(displayed_entry(element));
  });
  if (!is_array) return std::unexpected(is_array.error());
  // Drops anything collected from a top-level value that is not an array, so such a file shows as
  // empty and not as an error.
  if (!*is_array) return json::array();
  return entries;
}

PlayerList read_player_list(const fs::path& server_dir, std::string_view file_name) {
  const auto unreadable = [file_name](std::string_view reason) {
    PlayerList list;
    list.unreadable = fmt::format("Could not read {}: {}", file_name, reason);
    core::log::logger(kLogTarget)->warn("{}", *list.unreadable);
    return list;
  };
  auto text = read_if_present(server_dir / file_name);
  // The reason's text is what tells a non-regular file from a real read failure. read_if_present
  // must keep returning exactly kNotAFile, or a folder or link in the list's place would be
  // reported as unreadable.
  if (!text) return text.error() == kNotAFile ? PlayerList{} : unreadable(text.error());
  if (!*text) return PlayerList{};
  auto entries = player_list_entries(std::move(**text));
  if (!entries) return unreadable(entries.error());
  return PlayerList{std::move(*entries), std::nullopt};
}

std::optional<std::string> user_cache_uuid(std::string text, std::string_view name) {
  std::optional<std::string> found;
  // Read to the end all the same: a cache that is not JSON gives no UUID.
  const auto is_array = for_each_list_element(std::move(text), [&found, name](const Node& element) {
    // Once a UUID is found, later matches are ignored. A matching entry without a string uuid
    // leaves found empty, so a later one can still supply it.
    if (found || !is_whole_object(element) || !equal_ignoring_ascii_case(text_member(element, "name"), name)) return;
    const Node* uuid = member_value(element, "uuid");
    if (const auto* text = uuid ? uuid->get<std::string>() : nullptr) found = *text;
  });
  if (!is_array || !*is_array) return std::nullopt;
  return found;
}

std::expected<RewrittenList, std::string> list_without_player(std::string text, std::string_view name,
                                                              std::string_view appended) {
  RewrittenList rewritten;
  // Enough for the whole result: the old text already includes its brackets and separators, and
  // the appended element needs at most one more comma.
  rewritten.text.reserve(text.size() + appended.size() + 2);
  rewritten.text += '[';
  const auto keep = [&rewritten](std::string_view element) {
    // The old count decides on the comma and the increment records the element, so the first one
    // gets no comma. Removing Al from [{"name":"Al"}, {"name":"Bo"}] and appending X gives
    // [{"name":"Bo"},X] with entries at 2.
    if (rewritten.entries++ > 0) rewritten.text += ',';
    rewritten.text += element;
  };
  const auto is_array = for_each_list_element(std::move(text), [&](const Node& element) {
    if (names_player(element, name)) {
      rewritten.removed = true;
    } else {
      keep(element_text(element));
    }
  });
  // The partly built list is dropped on an error, so a damaged file never leads to a shortened
  // rewrite.
  if (!is_array) return std::unexpected(is_array.error());
  if (!*is_array) return std::unexpected(std::string(kNotAnArray));
  if (!appended.empty()) keep(appended);
  rewritten.text += ']';
  return rewritten;
}

std::string offline_player_uuid(std::string_view name) {
  std::string input(kOfflinePrefix);
  input.append(name);
  std::array<unsigned char, 16> bytes{};
  unsigned int length = 0;
  // An MD5 digest is 16 bytes, which fills the array exactly. The name is hashed with its case
  // kept, so "Al" and "al" get different UUIDs.
  EVP_Digest(input.data(), input.size(), bytes.data(), &length, EVP_md5(), nullptr);
  // Puts the version 3 in the high four bits and keeps the low four: 0xAB becomes 0x3B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x30);
  // Sets the top two bits to the variant 10 and keeps the other six: 0xFF becomes 0xBF.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A dash goes before bytes 4, 6, 8 and 10, which splits the 32 digits into 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text += fmt::format("{:02x}", bytes[i]);
  }
  return text;
}

bool entry_names_player(const json& entry, std::string_view name) {
  if (!entry.is_object()) return false;
  const auto found = entry.find("name");
  // is_string must come before get_ref, which throws when the value has another type.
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
  // strftime returns 0 when the result does not fit, and size() - 2 would then wrap around.
  if (text.size() < 2) return std::string(text);
  return fmt::format("{}:{}", text.substr(0, text.size() - 2), text.substr(text.size() - 2));  // "+0200" -> "+02:00"
}

// The refusal for an unknown player comes before the folder is created, so that ban leaves nothing
// on disk.
std::expected<void, OfflineEditError> ban_player_offline(const fs::path& server_dir, const OfflineBan& ban) {
  const std::optional<std::string> cached = cached_uuid(server_dir, ban.name);
  if (!cached && ban.online_mode) {
    return std::unexpected(
        OfflineEditError{OfflineEditError::Kind::NeverJoined, fmt::format(fmt::runtime(kNeverJoined), ban.name)});
  }
  std::error_code ec;
  fs::create_directories(server_dir, ec);
  if (ec) return std::unexpected(OfflineEditError{OfflineEditError::Kind::File, ec.message()});
  const bool blank_reason = !ban.reason || ban.reason->empty();
  // A cached UUID wins even in offline mode. The dump below replaces invalid UTF-8 instead of
  // throwing, so odd bytes in a reason cannot abort the ban.
  const json entry{{"created", ban.created},
                   {"expires", kNeverExpires},
                   {"name", ban.name},
                   {"reason", blank_reason ? std::string(kDefaultBanReason) : *ban.reason},
                   {"source", kBanSource},
                   {"uuid", cached ? *cached : offline_player_uuid(ban.name)}};
  // Compact, members sorted by name (json keeps objects sorted), only the
  // escapes JSON requires.
  const std::string entry_text = entry.dump(-1, ' ', false, json::error_handler_t::replace);
  const fs::path path = server_dir / kBannedPlayersFile;
  // The player's earlier bans are dropped before the limits are checked, so banning someone again
  // in a list of 50000 entries still passes.
  auto rewritten = rewritten_ban_list(path, ban.name, entry_text);
  if (!rewritten) return std::unexpected(std::move(rewritten.error()));
  if (auto refused = past_read_limits(*rewritten, entry_text)) return std::unexpected(std::move(*refused));
  return write_ban_list(path, rewritten->text);
}

std::expected<bool, OfflineEditError> unban_player_offline(const fs::path& server_dir, std::string_view name) {
  const fs::path path = server_dir / kBannedPlayersFile;
  // With nothing appended the new text is no longer than the old one, which was already read
  // within the limits, so no check follows.
  auto rewritten = rewritten_ban_list(path, name, {});
  if (!rewritten) return std::unexpected(std::move(rewritten.error()));
  // Without a match the file is not touched and keeps its original spacing.
  if (!rewritten->removed) return false;
  if (auto written = write_ban_list(path, rewritten->text); !written) return std::unexpected(std::move(written.error()));
  return true;
}

}  // namespace dravik::server::players
