/*
 * Checks the tracking of online players and the join history kept in players.json. The fixture
 * builds trackers whose two clocks stand still until a test moves them, so the expected times are
 * exact. A join goes into the tracker's history in memory and from there to the file, which the
 * tests read back as text, as entries or through a second tracker. Online names, readiness and
 * activity are live state and do not come from the file.
 */
#include "server/process/player_tracker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/log_capture.hpp"

namespace dravik::server::process {
namespace {

using namespace std::chrono_literals;
using Entries = std::vector<PlayerHistoryEntry>;

class PlayerTrackerTest : public ::testing::Test {
 protected:
  // The clocks read the fixture's fields through this, so a tracker must not outlive the test that
  // made it. With nullopt the tracker has no file to load or write.
  std::unique_ptr<PlayerTracker> make(std::optional<std::filesystem::path> file) {
    return std::make_unique<PlayerTracker>(
        std::move(file), PlayerTrackerClock{.monotonic = [this] { return monotonic.load(); },
                                            .unix_millis = [this] { return millis.load(); }});
  }
  std::filesystem::path players_file() const { return dir / "players.json"; }

  tests::TempDir dir;
  // Both clocks are atomic because joins may read them from several threads at once, as the
  // concurrent test does. This one starts an hour past the epoch, so its times differ from a
  // default time_point.
  std::atomic<std::chrono::steady_clock::time_point> monotonic{std::chrono::steady_clock::time_point{} + 1h};
  std::atomic<std::int64_t> millis{1700000000000};
};

TEST_F(PlayerTrackerTest, JoinsAreCountedPerPlayerWhateverTheCase) {
  auto tracker = make(players_file());
  tracker->player_joined("Steve");
  millis = 1700000001000;
  tracker->player_joined("Steve");
  millis = 1700000002000;
  tracker->player_joined("Alex");
  millis = 1700000003000;
  tracker->player_joined("STEVE");

  // Online names are kept exactly as they joined: Steve and STEVE are two names, while the second
  // join of Steve adds none. Byte order puts STEVE before Steve.
  EXPECT_EQ(tracker->online_names(), (std::vector<std::string>{"Alex", "STEVE", "Steve"}));
  EXPECT_EQ(tracker->online_count(), 3u);
  // The history ignores case, so the three joins make one entry with the first time, the last time
  // and the latest spelling. The newest join comes first, here 1700000003000 before 1700000002000.
  EXPECT_EQ(tracker->history(), (Entries{{"STEVE", 1700000000000, 1700000003000, 3},
                                         {"Alex", 1700000002000, 1700000002000, 1}}));
  EXPECT_EQ(tests::read_file(players_file()),
            "[\n"
            "  {\n"
            "    \"name\": \"STEVE\",\n"
            "    \"firstJoined\": 1700000000000,\n"
            "    \"lastJoined\": 1700000003000,\n"
            "    \"joinCount\": 3\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"Alex\",\n"
            "    \"firstJoined\": 1700000002000,\n"
            "    \"lastJoined\": 1700000002000,\n"
            "    \"joinCount\": 1\n"
            "  }\n"
            "]");

  tracker->player_left("steve");  // different case: not the online name
  EXPECT_EQ(tracker->online_count(), 3u);
  tracker->player_left("Steve");
  tracker->player_left("Nobody");
  EXPECT_EQ(tracker->online_names(), (std::vector<std::string>{"Alex", "STEVE"}));

  // A fresh tracker reads back what was written.
  EXPECT_EQ(make(players_file())->history(), tracker->history());
}

TEST_F(PlayerTrackerTest, EmptyHistorySerialisesAsEmptyArray) { EXPECT_EQ(serialize_player_history({}), "[]"); }

// The file may name one player twice (edited by hand); whatever order the
// entries come in, the text written is the same.
TEST_F(PlayerTrackerTest, SerialisedOrderIsTheSameWhateverTheOrderGiven) {
  // All four share lastJoined 20, and the three Steves differ only in firstJoined or joinCount.
  // Sorting by time and name alone would leave their order to the input.
  const Entries entries{{"Steve", 1, 20, 3}, {"Steve", 2, 20, 3}, {"Steve", 1, 20, 4}, {"Alex", 9, 20, 1}};
  const auto text = serialize_player_history(entries);
  std::vector<std::size_t> order{0, 1, 2, 3};
  // From ascending indexes the loop visits the other 23 of the 24 orders; found turns false when
  // the sequence wraps round to its start.
  while (std::ranges::next_permutation(order).found) {
    Entries shuffled;
    for (const auto i : order) shuffled.push_back(entries[i]);
    EXPECT_EQ(serialize_player_history(shuffled), text);
  }
  const auto again = parse_player_history(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(serialize_player_history(*again), text);
}

TEST_F(PlayerTrackerTest, ReadsObjectAndArrayEntries) {
  // An array entry holds name, firstJoined, lastJoined and joinCount in that order. An object
  // entry may hold them in any order, with unknown fields in between. Whitespace after the closing
  // bracket is accepted.
  const auto path = dir.write("players.json",
                              R"([["Steve", 1, 20, 3], {"extra": [1], "joinCount": 1, "lastJoined": 10,)"
                              R"( "firstJoined": 5, "name": "Alex"}, ["   ", 1, 30, 1], ["steve", 2, 15, 7]])"
                              "\n\t ");
  // Reading alone keeps the file's order, blank names and duplicates; the cleaning happens in the
  // tracker. There steve with lastJoined 15 replaces Steve with 20, so the place in the file
  // decides and not the time.
  EXPECT_EQ(read_player_history(path), (Entries{{"Steve", 1, 20, 3}, {"Alex", 5, 10, 1}, {"   ", 1, 30, 1},
                                                  {"steve", 2, 15, 7}}));
  // Blank names are skipped; of two names differing in case the later wins.
  EXPECT_EQ(make(path)->history(), (Entries{{"steve", 2, 15, 7}, {"Alex", 5, 10, 1}}));
}

TEST_F(PlayerTrackerTest, UnreadableFilesStartEmptyWithAWarning) {
  struct Case {
    std::string_view content;
    std::string_view reason;
  };
  // The column tells how far the text had been read when the error was found: the second "name"
  // key ends at column 21, and the digit of -1 stands at column 19. An empty file is an error too,
  // unlike a missing one.
  const Case cases[] = {
      {R"({"name": "Steve"})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"name": "Steve", "firstJoined": 1, "lastJoined": 2}])", "missing field `joinCount` at line 1 column 53"},
      {R"([{"name": "S", "name": "T", "firstJoined": 1, "lastJoined": 2, "joinCount": 1}])",
       "duplicate field `name` at line 1 column 21"},
      {R"([["Steve", 1, 2]])", "invalid length 3, expected struct PlayerHistoryEntry with 4 elements at line 1 "
                               "column 16"},
      {R"([["Steve", 1, 2, -1]])", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    tests::LogCapture log;
    const auto path = dir.write("players.json", c.content);
    EXPECT_TRUE(read_player_history(path).empty()) << c.content;
    // Comparing the whole log shows that each bad file gives one warning and nothing else.
    EXPECT_EQ(log.lines(), "WARN dravik_server::process: Could not read player history " + path.string() +
                               ", starting empty: " + std::string(c.reason) + "\n");
  }

  // The next join replaces the broken file.
  tests::LogCapture log;
  auto tracker = make(players_file());
  tracker->player_joined("Steve");
  EXPECT_EQ(read_player_history(players_file()), (Entries{{"Steve", 1700000000000, 1700000000000, 1}}));
}

// The history is read one entry at a time: a file far past the kept 10000
// is refused before its tree grows, one a little past them is read and cut.
TEST_F(PlayerTrackerTest, AHistoryFarPastItsLimitIsRefusedWithItsSentence) {
  std::string text = "[";
  // The bound is inclusive, so this writes 100001 entries, one more than ten times
  // kMaxHistoryEntries. The comma after the last one is then overwritten with the closing bracket.
  for (std::size_t i = 0; i <= 10 * PlayerTracker::kMaxHistoryEntries; ++i) text += R"(["p",1,2,3],)";
  text.back() = ']';
  const auto refused = parse_player_history(text);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "it holds more than 100000 entries");

  // Removes the last entry together with the comma before it and the closing bracket, then closes
  // the array again. That leaves exactly 100000 entries, and the limit itself is still accepted.
  text.resize(text.size() - std::string_view(R"(,["p",1,2,3]])").size());
  text += ']';
  const auto read = parse_player_history(text);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->size(), 10 * PlayerTracker::kMaxHistoryEntries);
}

TEST_F(PlayerTrackerTest, MissingFileOrFolderIsSilentlyEmpty) {
  tests::LogCapture log;
  // A tracker meets an absent file before its first write, so this must not warn; a folder at the
  // path is treated the same way.
  EXPECT_TRUE(read_player_history(dir / "absent.json").empty());
  EXPECT_TRUE(read_player_history(dir.path()).empty());
  EXPECT_EQ(log.lines(), "");
}

TEST_F(PlayerTrackerTest, ALinkInTheFilesPlaceIsNotReadThrough) {
  const auto elsewhere = dir.write("elsewhere.json", R"([["Marker", 1, 2, 3]])");
  std::filesystem::create_symlink(elsewhere, players_file());
  tests::LogCapture log;
  // The Marker entry would turn up here if the link were followed. Unlike a missing file, a link
  // is worth a warning.
  EXPECT_TRUE(read_player_history(players_file()).empty());
  EXPECT_NE(log.lines().find("Could not read player history"), std::string::npos);
}

TEST_F(PlayerTrackerTest, EntryNeverJoinedGetsFirstJoinedAtItsNextJoin) {
  // A lastJoined of 0 marks a player who has not joined yet. The stored firstJoined 5 therefore
  // gives way to the time of this join, while joinCount goes on from 4 to 5.
  dir.write("players.json", R"([{"name": "Steve", "firstJoined": 5, "lastJoined": 0, "joinCount": 4}])");
  auto tracker = make(players_file());
  tracker->player_joined("Steve");
  EXPECT_EQ(tracker->history(), (Entries{{"Steve", 1700000000000, 1700000000000, 5}}));
}

TEST_F(PlayerTrackerTest, HistoryIsCappedAtTheNewestTenThousand) {
  // One entry too many: p0 has lastJoined 1, the oldest, and is dropped, which leaves p10000 down
  // to p1.
  constexpr std::int64_t kCount = PlayerTracker::kMaxHistoryEntries + 1;
  Entries entries;
  for (std::int64_t i = 0; i < kCount; ++i) entries.push_back({"p" + std::to_string(i), i + 1, i + 1, 1});
  dir.write("players.json", serialize_player_history(entries));

  // Loading an oversized file cuts it and writes it back at once.
  auto tracker = make(players_file());
  auto loaded = tracker->history();
  ASSERT_EQ(loaded.size(), PlayerTracker::kMaxHistoryEntries);
  EXPECT_EQ(loaded.front().name, "p10000");
  EXPECT_EQ(loaded.back().name, "p1");
  EXPECT_EQ(read_player_history(players_file()).size(), PlayerTracker::kMaxHistoryEntries);

  // A newcomer pushes out the player seen longest ago.
  tracker->player_joined("Newcomer");
  // The newcomer's time 1700000000000 is later than any in the file, where the highest is 10001.
  // So p1 with lastJoined 2 goes, and p2 becomes the last.
  const auto after = read_player_history(players_file());
  ASSERT_EQ(after.size(), PlayerTracker::kMaxHistoryEntries);
  EXPECT_EQ(after.front().name, "Newcomer");
  EXPECT_EQ(after.back().name, "p2");
}

// A restore puts an older players.json in place: the reload takes it whole,
// and the next join writes on top of it, not on top of the history before.
TEST_F(PlayerTrackerTest, ReloadedHistoryReplacesTheOldOneAndNextJoinsBuildOnIt) {
  auto tracker = make(players_file());
  tracker->player_joined("Steve");
  tracker->player_joined("Alex");
  dir.write("players.json", R"([{"name": "Notch", "firstJoined": 7, "lastJoined": 9, "joinCount": 3}])");

  tracker->reload_history();
  EXPECT_EQ(tracker->history(), (Entries{{"Notch", 7, 9, 3}}));
  EXPECT_EQ(tracker->online_names(), (std::vector<std::string>{"Alex", "Steve"}));  // live state is not the file's

  millis = 1700000005000;
  // The different case must still find the entry from the file: firstJoined 7 stays, joinCount
  // rises from 3 to 4 and the new spelling is taken. Steve and Alex must not come back.
  tracker->player_joined("notch");
  EXPECT_EQ(read_player_history(players_file()), (Entries{{"notch", 7, 1700000005000, 4}}));

  // A missing file after the restore is an empty history.
  std::filesystem::remove(players_file());
  tracker->reload_history();
  EXPECT_TRUE(tracker->history().empty());

  auto without_file = make(std::nullopt);
  without_file->player_joined("Steve");
  // Reloading without a file empties the history and must not create a file.
  without_file->reload_history();
  EXPECT_TRUE(without_file->history().empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(PlayerTrackerTest, WithoutFileTracksLiveStateOnly) {
  auto tracker = make(std::nullopt);
  tracker->player_joined("Steve");
  EXPECT_EQ(tracker->online_names(), std::vector<std::string>{"Steve"});
  // The player is online but not in the history, which is kept only when there is a file.
  EXPECT_TRUE(tracker->history().empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(PlayerTrackerTest, ReadinessActivityAndReset) {
  auto tracker = make(std::nullopt);
  const auto start = monotonic.load();
  EXPECT_FALSE(tracker->ready());
  // Before the first event there is no activity time at all, rather than a zero one.
  EXPECT_EQ(tracker->latest_activity(), std::nullopt);

  tracker->mark_ready();
  monotonic = start + 5s;
  tracker->mark_ready();  // only the first readiness since the reset counts
  EXPECT_TRUE(tracker->ready());
  // The clock already stands at start + 5s, yet the answer is start, the time of the first
  // mark_ready.
  EXPECT_EQ(tracker->latest_activity(), start);

  monotonic = start + 10s;
  // A leave counts as activity even for a name that is not online, and it must not push the count
  // below zero.
  tracker->player_left("Nobody");
  EXPECT_EQ(tracker->latest_activity(), start + 10s);
  EXPECT_EQ(tracker->online_count(), 0u);

  monotonic = start + 20s;
  tracker->mark_activity();
  EXPECT_EQ(tracker->latest_activity(), start + 20s);

  tracker->player_joined("Steve");
  // The join just above gives reset something to clear: a player, an activity time and the earlier
  // readiness must all be gone afterwards.
  tracker->reset();
  EXPECT_FALSE(tracker->ready());
  EXPECT_EQ(tracker->latest_activity(), std::nullopt);
  EXPECT_EQ(tracker->online_count(), 0u);

  monotonic = start + 30s;
  tracker->player_joined("Alex");
  EXPECT_EQ(tracker->latest_activity(), start + 30s) << "activity alone counts when the server is not ready";
}

TEST_F(PlayerTrackerTest, FailedWriteKeepsTheHistoryAndWarns) {
  tests::LogCapture log;
  // The folder gone does not exist, so loading finds no file and stays silent, while the write
  // after the join fails. That is why the log holds a single warning.
  const auto path = dir / "gone" / "players.json";
  auto tracker = make(path);
  tracker->player_joined("Steve");
  EXPECT_EQ(tracker->history().size(), 1u);
  EXPECT_EQ(log.lines(), "WARN dravik_server::process: Could not persist player history to " + path.string() +
                             ": No such file or directory\n");
}

TEST_F(PlayerTrackerTest, ConcurrentJoinsLeaveTheNewestSnapshotOnDisk) {
  constexpr int kThreads = 4;
  constexpr int kJoinsEach = 10;
  auto tracker = make(players_file());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied, since the loop variable changes while the threads run. The rest
    // is shared by reference and stays alive until they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kJoinsEach; ++i) {
        ++millis;
        // Names are distinct across threads and rounds, so 4 threads with 10 joins each must give
        // 40 entries.
        tracker->player_joined("T" + std::to_string(t) + "_" + std::to_string(i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto history = tracker->history();
  EXPECT_EQ(history.size(), static_cast<std::size_t>(kThreads * kJoinsEach));
  // A slower thread holding an older snapshot must not overwrite a newer one, so the file has to
  // match the final history in full.
  EXPECT_EQ(tests::read_file(players_file()), serialize_player_history(history));
}

}  // namespace
}  // namespace dravik::server::process
