/*
 * Exercises the reading and offline editing of the game's JSON player lists, on text in memory and
 * on files in a temporary folder. Reading reduces entries to the members shown and yields an empty
 * list plus a reason when a file is unusable. Banning finds the player's UUID, drops earlier
 * entries of that name, appends the new one and writes the list back; pardoning only drops. The
 * tests tie the two sides together: an edit is refused, and the file left as it was, when the old
 * list cannot be read or the new one would pass the limits that reading enforces.
 */
#include "server/players/player_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/log_capture.hpp"

namespace dravik::server::players {
namespace {

using nlohmann::json;
using tests::TempDir;

// Fixed, so that tests can compare the written ban byte for byte; it has the layout ban_timestamp
// produces.
constexpr std::string_view kCreated = "2024-05-01 13:45:00 +02:00";

// The result holds `name` and `uuid` for each object, as "" when absent or not a string.
// `created`, `expires`, `reason` and `source` appear only when the entry has them, again as ""
// when not a string.
TEST(PlayerListEntries, KeepsTheDisplayedMembersOfObjectsOnly) {
  struct Case {
    std::string_view text;
    std::string_view entries;  // compact JSON, or "" for a refusal
  };
  // Expected members are in alphabetical order because nlohmann::json sorts object keys when it
  // dumps them. A top-level object is no error but an empty list, while text that is cut short or
  // empty is refused.
  const Case cases[] = {
      {R"([])", R"([])"},
      {R"({"name":"x"})", R"([])"},
      {R"([{"uuid":"u1","name":"Alex","level":4,"bypassesPlayerLimit":false}])", R"([{"name":"Alex","uuid":"u1"}])"},
      {R"([1,"two",null,{"name":7},[]])", R"([{"name":"","uuid":""}])"},
      {R"([{"uuid":"u","name":"B","expires":null,"created":"c","source":{},"reason":3}])",
       R"([{"created":"c","expires":"","name":"B","reason":"","source":"","uuid":"u"}])"},
      {R"([{"name":"a"},{"name":"b"}])", R"([{"name":"a","uuid":""},{"name":"b","uuid":""}])"},
      // Of a member given twice, the last counts, as when the file is read whole.
      {R"([{"name":"a","reason":1,"name":"b","reason":"r","uuid":[],"uuid":"u"}])",
       R"([{"name":"b","reason":"r","uuid":"u"}])"},
      {R"([{"name":"a"})", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto entries = player_list_entries(std::string(c.text));
    if (c.entries.empty()) {
      ASSERT_FALSE(entries.has_value()) << c.text;
      // Only the presence of a position is checked, not the parser's wording.
      EXPECT_NE(entries.error().find(" at line "), std::string::npos) << entries.error();
      continue;
    }
    ASSERT_TRUE(entries.has_value()) << c.text;
    EXPECT_EQ(entries->dump(), c.entries) << c.text;
  }
}

// Four ways for a list to be usable or not: a good file, broken JSON, a directory in the file's
// place and a folder that does not exist. The last check makes sure that reading did not create
// the folder.
TEST(PlayerListEntries, MissingBrokenOrOddFilesReadAsEmpty) {
  TempDir dir;
  dir.write("server/ops.json", R"([{"uuid":"u1","name":"Alex"}])");
  dir.write("server/whitelist.json", "[{broken");
  std::filesystem::create_directories(dir / "server/banned-players.json");
  EXPECT_EQ(read_player_list(dir / "server", kOpsFile).entries.dump(), R"([{"name":"Alex","uuid":"u1"}])");
  EXPECT_EQ(read_player_list(dir / "server", kWhitelistFile).entries, json::array());
  EXPECT_EQ(read_player_list(dir / "server", kBannedPlayersFile).entries, json::array());
  EXPECT_EQ(read_player_list(dir / "missing", kOpsFile).entries, json::array());
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// The game owns its folder: a list replaced by a link is never read through,
// and a ban never writes through or over it.
TEST(PlayerListEntries, LinkedListsAreNeitherReadNorWrittenThrough) {
  TempDir dir;
  // The link target is a valid list with one entry, so following the link would show up as a
  // non-empty result.
  const auto outside = dir.write("outside/ops.json", R"([{"uuid":"secret","name":"Marker"}])");
  std::filesystem::create_directories(dir / "server");
  for (const std::string_view name : {kOpsFile, kWhitelistFile, kBannedPlayersFile, kUserCacheFile}) {
    std::filesystem::create_symlink(outside, dir / "server" / name);
  }
  EXPECT_EQ(read_player_list(dir / "server", kOpsFile).entries, json::array());
  EXPECT_EQ(read_player_list(dir / "server", kWhitelistFile).entries, json::array());
  // With the online flag false an unknown name is no reason to refuse, so the failure has to come
  // from the linked files, as the File kind confirms.
  auto banned = ban_player_offline(dir / "server", OfflineBan{"Marker", std::nullopt, std::string(kCreated), false});
  ASSERT_FALSE(banned.has_value());
  EXPECT_EQ(banned.error().kind, OfflineEditError::Kind::File);
  // Replacing the link with a regular file would leave the outside file intact yet still be wrong,
  // so both the link and its target are checked.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "server" / kBannedPlayersFile));
  EXPECT_EQ(tests::read_file(outside), R"([{"uuid":"secret","name":"Marker"}])");
}

// A list of `count` copies of `element`.
std::string list_of(std::size_t count, std::string_view element) {
  // Commas go between elements only: a count of 3 with "[]" gives [[],[],[]], and a count of 0
  // gives [].
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += element;
  }
  return text + "]";
}

// Each list file is read one entry at a time and refused past a count and a
// size of entries that real lists never reach: a list of empty arrays just
// under the file's 16 MiB was read whole into a tree of about 670 MiB.
TEST(PlayerListLimits, ListsPastTheirLimitsAreRefusedWithTheirSentence) {
  // One entry past the limit, yet only about 150 KB of text, so it is the count and not the file
  // size that trips.
  const std::string over_count = list_of(kMaxPlayerListEntries + 1, "[]");
  // The limit covers the whole entry, not just the name: 65536 letters plus the 11 bytes of
  // {"name":""} make 65547.
  const std::string long_name = R"([{"name":")" + std::string(kMaxPlayerListEntryBytes, 'x') + R"("}])";
  const struct {
    std::string text;
    std::string_view reason;
  } refused[] = {
      {over_count, "it holds more than 50000 entries"},
      {list_of(kMaxPlayerListEntries + 1, R"({"name":"Steve","uuid":"u"})"), "it holds more than 50000 entries"},
      {long_name, "an entry is longer than 65536 bytes"},
  };
  for (const auto& c : refused) {
    const auto entries = player_list_entries(c.text);
    ASSERT_FALSE(entries.has_value()) << c.reason;
    EXPECT_EQ(entries.error(), c.reason);
    // In the second row each entry is a Steve with a UUID, so a lookup that stopped at its first
    // match would answer; a list past its limits must give nothing instead.
    EXPECT_EQ(user_cache_uuid(c.text, "Steve"), std::nullopt) << c.reason;
  }
  // The limits themselves are accepted.
  const auto full = player_list_entries(list_of(kMaxPlayerListEntries, R"({"name":"a"})"));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->size(), kMaxPlayerListEntries);
  // Subtracting the 11 bytes around the name leaves 65525 letters, which makes the entry exactly
  // 65536 bytes long.
  const std::string longest_name(kMaxPlayerListEntryBytes - std::string_view(R"({"name":""})").size(), 'x');
  const auto longest = player_list_entries(R"([{"name":")" + longest_name + R"("}])");
  ASSERT_TRUE(longest.has_value()) << longest.error();
  EXPECT_EQ((*longest)[0]["name"], longest_name);
}

// A list that could not be read shows nothing, and says why: it must not
// look like an empty list.
TEST(PlayerListLimits, ARefusedListIsShownEmptyAndNamedByItsFileOnly) {
  TempDir dir;
  dir.write("server/whitelist.json", list_of(kMaxPlayerListEntries + 1, "[]"));
  dir.write("server/ops.json", "[{broken");
  dir.write("server/banned-players.json", "[]");
  // Captures what is logged from here on; it is compared after a single read, so exactly one
  // warning is expected.
  tests::LogCapture log;
  const auto refused = read_player_list(dir / "server", kWhitelistFile);
  EXPECT_EQ(refused.entries, json::array());
  // The sentence carries the bare file name, without the path of the folder it was read from.
  EXPECT_EQ(refused.unreadable, "Could not read whitelist.json: it holds more than 50000 entries");
  EXPECT_EQ(log.lines(),
            "WARN dravik_server::players: Could not read whitelist.json: it holds more than 50000 entries\n");
  EXPECT_TRUE(read_player_list(dir / "server", kOpsFile).unreadable.value_or("").starts_with("Could not read ops.json: "));
  // An empty list and a missing file are both normal states, so neither gives a reason.
  EXPECT_EQ(read_player_list(dir / "server", kBannedPlayersFile).unreadable, std::nullopt);
  EXPECT_EQ(read_player_list(dir / "missing", kBannedPlayersFile).unreadable, std::nullopt);
}

// Elements are copied as raw text: white space between them goes, but what lies inside stays, so
// `1.50`, `-0` and `[ 1 ,2 ]` survive where parsing and dumping would reformat them. `appended`
// goes last, and "" appends nothing. `removed` tells whether an entry matched, independent of the
// append.
TEST(ListWithoutPlayer, KeepsEveryOtherElementAsItsBytes) {
  struct Case {
    std::string_view text;
    std::string_view name;
    std::string_view appended;
    std::string_view rewritten;
    bool removed;
  };
  // In the row with doubled names, the first entry ends up as Alex and stays, while the other two
  // end up as Steve and go. A key spelled `Name` is not the name member, so that entry stays as
  // well.
  const Case cases[] = {
      {"[]", "Steve", "", "[]", false},
      {" [ ] ", "Steve", R"({"name":"Steve"})", R"([{"name":"Steve"}])", false},
      {"[ 1.50 ,true,\tnull , \"x\\u0041\", [ 1 ,2 ], {\"name\" : 5}, -0 ]\n", "Steve", "",
       "[1.50,true,null,\"x\\u0041\",[ 1 ,2 ],{\"name\" : 5},-0]", false},
      // Letter case counts in ASCII only; every other byte must be the same.
      {R"([{"name":"STEVE"},{"name":"st\u00e9ve"},{"name":"Steve "},{"name":"Ste"},{"Name":"Steve"}])", "steve",
       "", R"([{"name":"st\u00e9ve"},{"name":"Steve "},{"name":"Ste"},{"Name":"Steve"}])", true},
      {"[{\"name\":\"\xC3\xA9\"},{\"name\":\"\xC3\x89\"}]", "\xC3\xA9", "", "[{\"name\":\"\xC3\x89\"}]", true},
      // Of a name given twice the last counts, as when the entry is read whole.
      {R"([{"name":"Steve","name":"Alex"},{"name":"Alex","name":"Steve"},{"name":null,"name":"steve"}])", "Steve",
       "{}", R"([{"name":"Steve","name":"Alex"},{}])", true},
      {R"([{"name":"Steve"},{"name":"steve","uuid":"u"}])", "Steve", "[]", "[[]]", true},
  };
  for (const Case& c : cases) {
    const auto rewritten = list_without_player(std::string(c.text), c.name, c.appended);
    ASSERT_TRUE(rewritten.has_value()) << c.text << ": " << rewritten.error();
    EXPECT_EQ(rewritten->text, c.rewritten) << c.text;
    EXPECT_EQ(rewritten->removed, c.removed) << c.text;
  }
  // A list that cannot be parsed to its end must yield no rewritten text, since writing a partial
  // result would lose entries. Columns count from 1: the first broken text is 18 bytes long, and
  // in the second the stray x is byte 20.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"name":"Steve"})", "it does not hold a JSON array"},
      {"\"[]\"", "it does not hold a JSON array"},
      {R"([{"name":"Steve"},)", "EOF while parsing a value at line 1 column 18"},
      {R"([{"name":"Steve"}] x)", "trailing characters at line 1 column 20"},
  };
  for (const auto& [text, reason] : refused) {
    const auto rewritten = list_without_player(std::string(text), "Steve", "{}");
    ASSERT_FALSE(rewritten.has_value()) << text;
    EXPECT_EQ(rewritten.error(), reason) << text;
  }
}

// The first entry matches by name but its UUID is a number, so the search goes on; STEVE matches
// regardless of case and wins over the later Steve.
TEST(UserCache, FirstMatchingNameWithAStringUuid) {
  const std::string cache =
      R"([{"name":"steve","uuid":5},{"uuid":"no-name"},{"name":"STEVE","uuid":"cached"},{"name":"Steve","uuid":"later"}])";
  EXPECT_EQ(user_cache_uuid(cache, "Steve"), "cached");
  EXPECT_EQ(user_cache_uuid(cache, "Alex"), std::nullopt);
  EXPECT_EQ(user_cache_uuid(R"({"name":"Steve","uuid":"x"})", "Steve"), std::nullopt);
  EXPECT_EQ(user_cache_uuid("not json", "Steve"), std::nullopt);
  // Dropping the closing bracket leaves the matching entry intact, yet the lookup must still fail:
  // the whole text has to parse before a match counts.
  EXPECT_EQ(user_cache_uuid(cache.substr(0, cache.size() - 1), "Steve"), std::nullopt) << "a broken cache gives none";
  // Unlike the cache lookup, this UUID depends on letter case, so Steve and steve are two players
  // here. The 3 that opens the third group marks a name-based UUID.
  EXPECT_EQ(offline_player_uuid("Steve"), "5627dd98-e6be-3c21-b8a8-e92344183641");
  EXPECT_EQ(offline_player_uuid("steve"), "53909932-f794-33c0-9329-948045a4c1ce");
}

// Checks the shape only, because the offset depends on the machine's time zone. The length is 10
// for the date, 8 for the time, 6 for the offset and 2 spaces, which is 26; the sign then sits at
// index 20 and the offset's colon at 23.
TEST(BanTimestamp, LocalTimeWithAColonInTheOffset) {
  const std::string stamp = ban_timestamp(std::chrono::system_clock::now());
  ASSERT_EQ(stamp.size(), 26u) << stamp;
  EXPECT_EQ(stamp[4], '-');
  EXPECT_EQ(stamp[10], ' ');
  EXPECT_TRUE(stamp[20] == '+' || stamp[20] == '-') << stamp;
  EXPECT_EQ(stamp[23], ':') << stamp;
}

// GoogleTest builds a new fixture for each test, so each starts with its own temporary folder, in
// which `server` does not exist yet.
class OfflineBans : public ::testing::Test {
 protected:
  std::string banned() const { return read_file(dir_ / "server/banned-players.json"); }
  // A file that cannot be opened gives "", the same as an empty one, so tests that care about the
  // difference ask std::filesystem::exists.
  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    return text.str();
  }
  // The defaults describe a ban without a reason on a server in offline mode.
  OfflineBan ban(std::string name, std::optional<std::string> reason = std::nullopt, bool online = false) const {
    return OfflineBan{std::move(name), std::move(reason), std::string(kCreated), online};
  }
  TempDir dir_;
};

// Entries carried over keep the bytes they were written with: the game reads
// any JSON and rewrites the file in its own form at its next save.
TEST_F(OfflineBans, ReplacesEarlierBansOfTheNameAndKeepsOtherEntriesAsWritten) {
  // The first ban must drop both steve and STEVE, keep the bare string "odd" and Alex's entry with
  // its spacing and escapes, and append the new entry last.
  dir_.write("server/banned-players.json",
             "[\n  {\"uuid\": \"a\", \"name\": \"steve\", \"zeta\": 1.50},\n  \"odd\",\n"
             "  {\"name\": \"Alex\", \"uuid\": \"b\", \"note\": \"tab\\there \\u00e9\\u0001\", \"n\": 12345678901234, \"f\": 1.50},\n"
             "  {\"name\": \"STEVE\"}\n]\n");
  // The cache spells the name differently: its UUID is used, but the ban keeps the name as it was
  // given. The blanks around the reason are kept too.
  dir_.write("server/usercache.json", R"([{"name":"sTeVe","uuid":"cached-uuid"}])");
  ASSERT_TRUE(ban_player_offline(dir_ / "server", ban("Steve", "  grief  ")));
  EXPECT_EQ(banned(),
            "[\"odd\",{\"name\": \"Alex\", \"uuid\": \"b\", \"note\": \"tab\\there \\u00e9\\u0001\", \"n\": 12345678901234, \"f\": 1.50},"
            "{\"created\":\"2024-05-01 13:45:00 +02:00\",\"expires\":\"forever\",\"name\":\"Steve\","
            "\"reason\":\"  grief  \",\"source\":\"Server\",\"uuid\":\"cached-uuid\"}]");

  // Banning Alex replaces the old entry rather than adding to it: "odd", Steve and the new Alex
  // make 3. Alex is not in the cache, so the UUID is worked out from the name, and the missing
  // reason gets its default text.
  ASSERT_TRUE(ban_player_offline(dir_ / "server", ban("Alex")));
  const json entries = json::parse(banned());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2]["reason"], "Banned by an operator.");
  EXPECT_EQ(entries[2]["uuid"], offline_player_uuid("Alex"));
}

// In online mode a UUID cannot be worked out from the name, so a player absent from the cache is
// refused, and this happens before the folder is created. The same ban in offline mode then
// creates folder and file.
TEST_F(OfflineBans, CreatesTheFolderAndRefusesUnknownNamesInOnlineMode) {
  auto refused = ban_player_offline(dir_ / "server", ban("Steve", std::nullopt, true));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, OfflineEditError::Kind::NeverJoined);
  EXPECT_EQ(refused.error().message, "Steve has never joined this server; ban them while it runs");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "server"));

  ASSERT_TRUE(ban_player_offline(dir_ / "server", ban("Steve")));
  EXPECT_EQ(json::parse(banned()).size(), 1u);
}

TEST_F(OfflineBans, UnusableListsAreNeverOverwritten) {
  // One text is cut short, one is valid JSON but not an array, and one starts with a byte that is
  // not valid UTF-8. Ban and pardon both run before the bytes are compared, so neither may touch
  // the file.
  for (const std::string_view text : {"[{broken", "{\"name\":\"Steve\"}", "\xFF[]"}) {
    dir_.write("server/banned-players.json", text);
    auto banned_now = ban_player_offline(dir_ / "server", ban("Steve"));
    ASSERT_FALSE(banned_now.has_value()) << text;
    EXPECT_EQ(banned_now.error().kind, OfflineEditError::Kind::File);
    EXPECT_TRUE(banned_now.error().message.starts_with("banned-players.json could not be used")) << banned_now.error().message;
    EXPECT_FALSE(unban_player_offline(dir_ / "server", "Steve").has_value()) << text;
    EXPECT_EQ(banned(), text);
  }
}

TEST_F(OfflineBans, AListPastItsLimitIsNeverRewritten) {
  // Pardoning Steve would empty this list and bring it back under the limit, but it is refused all
  // the same, because the list cannot be read in the first place.
  const std::string list = list_of(kMaxPlayerListEntries + 1, R"({"name":"Steve","uuid":"u"})");
  dir_.write("server/banned-players.json", list);
  auto banned_now = ban_player_offline(dir_ / "server", ban("Alex"));
  ASSERT_FALSE(banned_now.has_value());
  EXPECT_EQ(banned_now.error().message,
            "banned-players.json could not be used and was left unchanged: it holds more than 50000 entries");
  auto pardoned = unban_player_offline(dir_ / "server", "Steve");
  ASSERT_FALSE(pardoned.has_value());
  EXPECT_EQ(pardoned.error().message, banned_now.error().message);
  EXPECT_EQ(banned(), list);
}

// A ban list of exactly `bytes` bytes, its entries padded by their reasons
// to within an entry's limit each; counted in `entries`.
std::string padded_bans(std::size_t bytes, std::size_t& entries) {
  std::string text = "[";
  // `bytes - 1` keeps room for the closing bracket. `entries` is reset here, so each call
  // overwrites the caller's earlier count.
  for (entries = 0; text.size() < bytes - 1; ++entries) {
    if (entries > 0) text += ',';
    const std::string head = R"({"name":"p)" + std::to_string(entries) + R"(","reason":")";
    // The last entry takes the rest; no entry is left too short to fit.
    const std::size_t room = bytes - 1 - text.size() - head.size() - 2;
    // `room` is what is left after this entry's head and its closing quote and brace. Above 60100
    // only 60000 is taken, so at least 101 bytes remain: enough for a comma, a head of under 30
    // bytes and the two closing bytes. With less left over, the next unsigned subtraction could
    // wrap around.
    text += head + std::string(room <= 60'100 ? room : 60'000, 'r') + "\"}";
  }
  return text + "]";
}

// The panel must always be able to read back and edit a list it wrote: a
// ban that would take the list past the limits it is read with is refused
// and the file left byte for byte as it was; one just within is written and
// can be read and pardoned.
TEST_F(OfflineBans, ABanPastTheReadLimitsIsRefusedAndOneWithinCanBePardoned) {
  const std::string full = "banned-players.json is full: it can hold 50000 entries and still be read back. "
                           "Pardon a player first.";
  const std::string too_large = "banned-players.json is full: with this ban it would be larger than 16777216 bytes "
                                "and could not be read back. Pardon a player first.";
  std::size_t entries = 0;
  // A ban of Steve with the default reason takes 173 bytes and a comma, so it cannot fit in the
  // 100 bytes left. The list holds only about 280 entries, which keeps the entry limit out of
  // play.
  const std::string near_limit = padded_bans(kMaxPlayerFileBytes - 100, entries);
  // The ban written alone gives its entry's size: a list that size short of
  // the limit (less a comma) reaches it exactly.
  ASSERT_TRUE(ban_player_offline(dir_ / "server", ban("Steve")));
  // The file holds this one entry and the two brackets, hence the 2.
  const std::size_t entry_bytes = banned().size() - 2;
  // 16777216 - 1 - 173 is 16777042 bytes; adding a comma and the 173-byte entry lands exactly on
  // the limit. The padded list has no white space between its entries, so rewriting does not
  // shrink it.
  const std::string at_limit_after = padded_bans(kMaxPlayerFileBytes - 1 - entry_bytes, entries);
  // Has to follow the second padded_bans call, which sets `entries` to the count for this list;
  // the 1 is the new ban.
  const std::size_t at_limit_entries = entries + 1;
  // The limits apply to the list as it will be written. Banning Steve again on a full list of
  // steve entries therefore succeeds and leaves 1, while a full list of other names is refused.
  // For a long reason, the rest of the entry takes 151 bytes, so 65336 letters give 65487 and
  // still fit.
  const struct Case {
    std::string what;
    std::string list;
    std::string name;
    std::string reason;
    OfflineEditError::Kind refused;  // File: applied
    std::string sentence;
    std::size_t entries_after = 0;
  } cases[] = {
      {"at the entry limit", list_of(kMaxPlayerListEntries, R"({"name":"p"})"), "Steve", "",
       OfflineEditError::Kind::ListFull, full},
      {"at the entry limit, banned again", list_of(kMaxPlayerListEntries, R"({"name":"steve"})"), "Steve", "",
       OfflineEditError::Kind::File, "", 1},
      {"one under the entry limit", list_of(kMaxPlayerListEntries - 1, R"({"name":"p"})"), "Steve", "",
       OfflineEditError::Kind::File, "", kMaxPlayerListEntries},
      {"100 bytes under the size limit", near_limit, "Steve", "", OfflineEditError::Kind::ListFull, too_large},
      {"the size limit reached exactly", at_limit_after, "Steve", "", OfflineEditError::Kind::File, "",
       at_limit_entries},
      {"a reason past an entry's limit", "[]", "Steve", std::string(kMaxPlayerListEntryBytes, 'r'),
       OfflineEditError::Kind::EntryTooLong,
       "This ban would be longer than 65536 bytes and could not be read back; shorten its reason."},
      {"a long reason within an entry's limit", "[]", "Steve", std::string(kMaxPlayerListEntryBytes - 200, 'r'),
       OfflineEditError::Kind::File, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.write("server/banned-players.json", c.list);
    // An empty reason in the table stands for none given, so the default text is written.
    const auto banned_now =
        ban_player_offline(dir_ / "server", ban(c.name, c.reason.empty() ? std::nullopt : std::optional(c.reason)));
    if (c.refused != OfflineEditError::Kind::File) {
      ASSERT_FALSE(banned_now.has_value());
      EXPECT_EQ(banned_now.error().kind, c.refused);
      EXPECT_EQ(banned_now.error().message, c.sentence);
      // Compared inside EXPECT_TRUE so that a failure prints a short note instead of up to 16 MiB
      // of list.
      EXPECT_TRUE(banned() == c.list) << "the list was changed";
      continue;
    }
    ASSERT_TRUE(banned_now.has_value()) << banned_now.error().message;
    EXPECT_LE(banned().size(), kMaxPlayerFileBytes);
    // Goes through the ordinary reader, which enforces the limits itself: a written list it cannot
    // take would come back empty with a reason.
    const auto read_back = read_player_list(dir_ / "server", kBannedPlayersFile);
    ASSERT_EQ(read_back.unreadable, std::nullopt);
    ASSERT_EQ(read_back.entries.size(), c.entries_after);
    EXPECT_EQ(read_back.entries.back()["name"], c.name);
    EXPECT_EQ(unban_player_offline(dir_ / "server", c.name), true);
    // The closing quote is part of the search, so only the complete name would be found.
    EXPECT_EQ(banned().find(R"("name":")" + c.name + '"'), std::string::npos);
  }
}

TEST_F(OfflineBans, PardonRemovesEveryCaseOrLeavesTheFileAlone) {
  // Pardoning someone when there is no list is not an error: the answer is false and nothing is
  // created.
  EXPECT_EQ(unban_player_offline(dir_ / "server", "Steve"), false);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "server"));

  // The blanks between entries reveal a rewrite: they must survive when no name matches and are
  // gone once Steve is removed. Alex keeps `z` before `a`, which a parse and dump would have
  // sorted.
  const std::string original = R"([ {"name":"steve","uuid":"a"}, {"name":"Alex","uuid":"b","z":1,"a":2}, {"name":"STEVE"} ])";
  dir_.write("server/banned-players.json", original);
  EXPECT_EQ(unban_player_offline(dir_ / "server", "Notch"), false);
  EXPECT_EQ(banned(), original);
  EXPECT_EQ(unban_player_offline(dir_ / "server", "Steve"), true);
  EXPECT_EQ(banned(), R"([{"name":"Alex","uuid":"b","z":1,"a":2}])");
}

}  // namespace
}  // namespace dravik::server::players
