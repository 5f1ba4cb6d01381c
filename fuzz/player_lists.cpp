// The game's player files as the panel reads them: list entries for display
// and the user cache's UUID of a name. Input: the first line is the name to
// look up, the rest the file's text. Entries are objects of strings only;
// a UUID found belongs to an entry naming the player; a list written back
// reads as the same entries.

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.hpp"
#include "server/players/player_files.hpp"

namespace players = dravik::server::players;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = dravik::fuzz::as_text(data, size);
  const std::string_view name = dravik::fuzz::take_line(rest);

  const auto uuid = players::user_cache_uuid(std::string(rest), name);
  auto entries = players::player_list_entries(std::string(rest));
  check(!uuid || entries.has_value(), "a cache that gives a UUID is a readable list");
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
