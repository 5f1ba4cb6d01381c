// The game's player files as the panel reads them and rewrites a ban list:
// list entries for display, the user cache's UUID of a name, and an offline
// ban's rewrite. Input: the first line is the name to look up, the rest the
// file's text. Entries are objects of strings only; a UUID found belongs to
// an entry naming the player; a list written back reads as the same
// entries; a rewrite is JSON that keeps every element not naming the player
// as its exact bytes, in order, with the new entry last.

#include <nlohmann/json.hpp>

#include "core/json/nlohmann_bridge.hpp"
#include "core/json/parser.hpp"
#include "fuzz/fuzz_check.hpp"
#include "server/players/player_files.hpp"

namespace players = dravik::server::players;
namespace json = dravik::core::json;
using dravik::fuzz::check;

namespace {

// The rewrite, checked against the list parsed whole (not streamed) and the
// matcher of entries read whole.
void check_rewrite(std::string_view text, std::string_view name, bool read_as_list) {
  const auto document = json::parse(text);
  const bool is_list = read_as_list && document && document->root().type() == json::Node::Type::Array;
  const std::string entry = nlohmann::json{{"name", std::string(name)}, {"uuid", "u"}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto banned = players::list_without_player(std::string(text), name, entry);
  check(banned.has_value() == is_list, "a list is rewritten exactly when it reads as one");
  if (!banned) return;
  std::string kept = "[";
  std::size_t kept_count = 0;
  bool removed = false;
  for (const json::Node& item : document->root().items()) {
    const auto whole = json::to_nlohmann(item);
    if (whole && players::entry_names_player(*whole, name)) {
      removed = true;
      continue;
    }
    if (kept_count++ > 0) kept += ',';
    kept += text.substr(item.begin_offset(), item.end_offset() - item.begin_offset());
  }
  check(banned->removed == removed, "removed exactly when an entry named the player");
  check(banned->entries == kept_count + 1, "the rewrite counts its elements");
  check(banned->text == kept + (kept_count > 0 ? "," : "") + entry + "]",
        "every other element kept as its bytes, in order, the new entry last");
  const auto written = json::parse(banned->text);
  check(written.has_value() && written->root().items().size() == kept_count + 1, "the rewrite is a JSON list");
  // A pardon of the rewritten list takes the new entry out again, unless the
  // name could not be written as it is (text that is not UTF-8).
  if (kept_count + 1 > players::kMaxPlayerListEntries || entry.size() > players::kMaxPlayerListEntryBytes) return;
  const auto pardoned = players::list_without_player(banned->text, name);
  check(pardoned.has_value(), "a rewritten list can be rewritten");
  const bool named = players::entry_names_player(nlohmann::json::parse(entry), name);
  check(pardoned->removed == named, "the pardon finds the new entry");
  check(pardoned->text == (named ? kept + "]" : banned->text), "the pardon takes out the new entry only");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = dravik::fuzz::as_text(data, size);
  const std::string_view name = dravik::fuzz::take_line(rest);

  const auto uuid = players::user_cache_uuid(std::string(rest), name);
  auto entries = players::player_list_entries(std::string(rest));
  check(!uuid || entries.has_value(), "a cache that gives a UUID is a readable list");
  check_rewrite(rest, name, entries.has_value());
  if (!entries) return 0;
  if (uuid && !name.empty()) {
    bool named = false;
    for (const auto& entry : *entries) named = named || (players::entry_names_player(entry, name) && entry["uuid"] == *uuid);
    check(named, "a cached UUID comes from an entry naming the player");
  }
  check(entries->is_array(), "entries are an array");
  check(entries->size() <= players::kMaxPlayerListEntries, "no more entries than a list may hold");
  for (const auto& entry : *entries) {
    check(entry.is_object() && entry.contains("uuid") && entry.contains("name"), "uuid and name always present");
    for (const auto& [key, value] : entry.items()) check(value.is_string(), "every displayed member is a string");
  }
  auto again = players::player_list_entries(entries->dump());
  check(again.has_value() && *again == *entries, "displayed entries read back unchanged");
  return 0;
}
