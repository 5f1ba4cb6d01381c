/*
 * Checks what becomes of a line given to push_line: it feeds the player tracker and the tick
 * statistics, and unless it belongs to the answer to the panel's own query it is stored in the
 * history and sent to the current subscribers. note_query_sent has to come before the answer,
 * because it opens the window in which such lines are hidden. The fixture replaces both clocks, so
 * that window ends when a test moves the time. The last test covers new_server_console with and
 * without a file for the player history.
 */
#include "server/process/server_console.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fixtures/temp_dir.hpp"

namespace dravik::server::process {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

class ServerConsoleTest : public ::testing::Test {
 protected:
  // The tracker's clock reads the member "now" at each call, so a test moves time by changing it.
  // dir and now are declared before console because its construction uses the directory and its
  // clock refers to now.
  ServerConsoleTest()
      : console(std::make_shared<PlayerTracker>(dir / "players.json",
                                                PlayerTrackerClock{.unix_millis = [] { return 1000; }}),
                std::make_shared<TpsTracker>(TpsTrackerOptions{.query_window = 2s, .now = [this] { return now; }})) {}

  // Everything the subscriber has been sent so far.
  static Lines drain(LineSubscriber& subscriber) {
    Lines lines;
    while (true) {
      auto received = subscriber.try_receive();
      if (auto* line = std::get_if<std::string>(&received)) {
        lines.push_back(*line);
      } else {
        // The loop may end solely because nothing is waiting. Another outcome fails the test
        // instead of passing as an empty queue.
        EXPECT_TRUE(std::holds_alternative<NoLineYet>(received));
        return lines;
      }
    }
  }

  tests::TempDir dir;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
  ServerConsole console;
};

TEST_F(ServerConsoleTest, HistoryKeepsTheNewestThousandInOrder) {
  for (int i = 0; i < 1001; ++i) console.push_line("line " + std::to_string(i));
  // Asking for more lines than are stored returns what there is.
  const auto all = console.recent_lines(5000);
  ASSERT_EQ(all.size(), ServerConsole::kHistoryCapacity);
  EXPECT_EQ(all.front(), "line 1");
  EXPECT_EQ(all.back(), "line 1000");
  EXPECT_EQ(console.recent_lines(3), (Lines{"line 998", "line 999", "line 1000"}));
  EXPECT_TRUE(console.recent_lines(0).empty());

  console.clear_history();
  EXPECT_TRUE(console.recent_lines(10).empty());
}

TEST_F(ServerConsoleTest, StoresBeforeAnyoneListensAndPublishesAfterwards) {
  // Pushed with no subscriber, this line goes into the history and is not delivered later to the
  // one that joins next.
  console.push_line("early");
  auto subscriber = console.subscribe();
  const std::string notice = "[wrapper] Starting Minecraft server on internal port 25566";
  // An empty line is a line like the others: it is stored and delivered.
  console.push_line("");
  console.push_line(notice);
  EXPECT_EQ(drain(*subscriber), (Lines{"", notice}));
  EXPECT_EQ(console.recent_lines(10), (Lines{"early", "", notice}));

  console.clear_history();
  console.push_line("after clear");
  EXPECT_EQ(drain(*subscriber), Lines{"after clear"}) << "clearing leaves subscribers alone";
}

TEST_F(ServerConsoleTest, FeedsThePlayerTracker) {
  // Steve's login and join lines together count as one visit. Alex's lines show that a further
  // logger name in brackets is accepted and that losing the connection and then leaving is one
  // departure. The chat message must not bring a player called Notch online.
  const Lines server_output = {
      "[12:00:00] [Server thread/INFO]: Starting minecraft server version 1.20.4",
      R"([12:00:01] [Server thread/INFO]: Done (1.234s)! For help, type "help")",
      "[12:00:02] [Server thread/INFO]: Steve[/127.0.0.1:5555] logged in with entity id 1 at (0.5, 64.0, 0.5)",
      "[12:00:02] [Server thread/INFO]: Steve joined the game",
      "[12:00:03] [Server thread/INFO] [minecraft/MinecraftServer]: Alex joined the game",
      "[12:00:04] [Server thread/INFO]: <Steve> Notch joined the game",
      "[12:00:05] [Server thread/INFO]: Alex lost connection: Disconnected",
      "[12:00:05] [Server thread/INFO]: Alex left the game",
  };
  auto subscriber = console.subscribe();
  for (const auto& line : server_output) console.push_line(line);

  EXPECT_TRUE(console.players().ready());
  EXPECT_EQ(console.players().online_names(), Lines{"Steve"});
  // The times are the fixed clock's 1000. Alex stays in the history after leaving, and comes
  // before Steve although Steve joined first.
  EXPECT_EQ(console.players().history(),
            (std::vector<PlayerHistoryEntry>{{"Alex", 1000, 1000, 1}, {"Steve", 1000, 1000, 1}}));
  EXPECT_EQ(drain(*subscriber), server_output) << "parsed lines are still shown";
}

TEST_F(ServerConsoleTest, SwallowsOnlyTheAnswerToThePanelsOwnQuery) {
  // The fake and the real game answer "tick query" like this; the second
  // half of the rate message has no prefix.
  const Lines answer = {
      "[12:00:05] [Server thread/INFO]: The game is running normally",
      "[12:00:05] [Server thread/INFO]: Target tick rate: 20.0 per second.",
      "Average time per tick: 3.2ms (Target: 50.0ms)",
      "[12:00:05] [Server thread/INFO]: Percentiles: P50: 3.1ms P95: 4.0ms P99: 5.2ms, sample: 100",
  };
  auto subscriber = console.subscribe();

  // An administrator's own query is shown, and yields no reading.
  for (const auto& line : answer) console.push_line(line);
  EXPECT_EQ(drain(*subscriber), answer);
  EXPECT_EQ(console.tps().snapshot(), TpsSnapshot{});

  // Opens the query window, which is what makes the same four lines disappear this time.
  console.tps().note_query_sent("tick query");
  for (const auto& line : answer) console.push_line(line);
  console.push_line("[12:00:05] [Server thread/INFO]: Steve joined the game");
  EXPECT_EQ(drain(*subscriber), Lines{"[12:00:05] [Server thread/INFO]: Steve joined the game"});
  // 20.0 follows from the target rate and 3.2 from the average line. No probe ran, so there is no
  // latency.
  EXPECT_EQ(console.tps().snapshot(), (TpsSnapshot{20.0, 3.2, std::nullopt}));
  // Four lines from the administrator's answer and one join make five. The hidden answer is
  // missing from the history too, not just from the subscribers.
  EXPECT_EQ(console.recent_lines(100).size(), answer.size() + 1);

  // A Forge server that does not know the query complains; inside the window
  // that is hidden, afterwards the administrator sees it again.
  console.tps().note_query_sent("forge tps");
  console.push_line("[12:00:06] [Server thread/INFO]: Unknown or incomplete command, see below for error");
  console.push_line("[12:00:06] [Server thread/INFO]: forge tps<--[HERE]");
  EXPECT_EQ(drain(*subscriber), Lines{});
  // Moves the clock to exactly the end of the two-second window, which already counts as closed.
  now += 2s;
  console.push_line("[12:00:09] [Server thread/INFO]: Unknown or incomplete command, see below for error");
  console.push_line("[12:00:09] [Server thread/INFO]: forge tps<--[HERE]");
  EXPECT_EQ(drain(*subscriber), (Lines{"[12:00:09] [Server thread/INFO]: Unknown or incomplete command, see below "
                                       "for error",
                                       "[12:00:09] [Server thread/INFO]: forge tps<--[HERE]"}));
}

TEST_F(ServerConsoleTest, SwallowedLinesStillCountForPlayers) {
  // Each line below carries a player event and a tick reading at once. Hiding it from the console
  // must not keep the event from the player tracker.
  console.tps().note_query_sent("tick query");
  console.push_line("[12:00:05] [Server thread/INFO]: Steve joined the game. TPS: 19.0");
  console.push_line("[12:00:05] [Server thread/INFO]: Done (1.0s)! For help, type \"help\" Mean tick time: 1 ms. "
                    "Mean TPS: 20");
  EXPECT_EQ(console.players().online_names(), Lines{"Steve"});
  EXPECT_TRUE(console.players().ready());
  EXPECT_EQ(console.tps().tps_history(), (std::vector<double>{19.0, 20.0}));
  EXPECT_TRUE(console.recent_lines(10).empty());
}

TEST(NewServerConsole, LegacyConsoleKeepsNoHistoryFile) {
  tests::TempDir dir;
  // Without a file the tracker still knows who is online but keeps no history, not even in memory.
  auto console = new_server_console(std::nullopt);
  console->push_line("[12:00:02] [Server thread/INFO]: Steve joined the game");
  EXPECT_EQ(console->players().online_count(), 1u);
  EXPECT_EQ(console->players().players_file(), std::nullopt);
  EXPECT_TRUE(console->players().history().empty());

  auto instance_console = new_server_console(dir / "players.json");
  instance_console->push_line("[12:00:02] [Server thread/INFO]: Steve joined the game");
  // Read straight after the push, so the file has to be written by the time push_line returns.
  EXPECT_EQ(read_player_history(dir / "players.json").size(), 1u);
  EXPECT_EQ(instance_console->tps().snapshot(), TpsSnapshot{});
}

}  // namespace
}  // namespace dravik::server::process
