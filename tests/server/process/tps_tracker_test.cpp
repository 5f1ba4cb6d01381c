/*
 * Checks how console lines become tick statistics. note_query_sent opens a two-second window in
 * which observe_line takes readings and is_query_noise recognises lines to hide; outside it both
 * refuse. Probe latencies supply an estimate until a real reading arrives, and a separate window
 * tells whether anyone wants statistics. Time is the fixture's "now", which moves when a test
 * changes it. The last two tests cover the number parser and the choice of query for a loader and
 * version.
 */
#include "server/process/tps_tracker.hpp"
#include "server/process/tps_line_parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace dravik::server::process {
namespace {

using namespace std::chrono_literals;

class TpsTrackerTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
  // The clock reads "now" at each call, so adding to that member is how a test lets a window run
  // out.
  TpsTracker tracker{TpsTrackerOptions{.query_window = 2s, .demand_window = 15s, .now = [this] { return now; }}};
};

// Lines of real servers answering the panel's queries.
constexpr std::string_view kModernStatus = "[12:00:05] [Server thread/INFO]: The game is running normally";
constexpr std::string_view kModernRate = "[12:00:05] [Server thread/INFO]: Target tick rate: 20.0 per second.";
constexpr std::string_view kModernAverage = "Average time per tick: 3.2ms (Target: 50.0ms)";
constexpr std::string_view kModernPercentiles =
    "[12:00:05] [Server thread/INFO]: Percentiles: P50: 3.1ms P95: 4.0ms P99: 5.2ms, sample: 100";
constexpr std::string_view kForgeOverworld =
    "[12:00:05] [Server thread/INFO] [minecraft/TPSCommand]: Dim minecraft:overworld (minecraft:overworld): "
    "Mean tick time: 3.213 ms. Mean TPS: 19.960";
constexpr std::string_view kForgeOverall =
    "[12:00:05] [Server thread/INFO] [minecraft/TPSCommand]: Overall: Mean tick time: 4.25 ms. Mean TPS: 19.94";

// A reading with no value means the line does not carry it, and the snapshot must then stay empty
// on that side.
struct ReadingCase {
  std::string_view line;
  std::optional<double> tps;
  std::optional<double> mspt;
};

TEST_F(TpsTrackerTest, ReadingsInsideTheQueryWindow) {
  // Values are rounded to one decimal: 3.46 becomes 3.5 and 4.25 becomes 4.3. Rates stop at 20, so
  // 21.37 is stored as 20.0. With just a time per tick the rate is 1000 divided by it: 62.5 ms
  // gives 16.0, 3.2 ms would give 312.5 and is held at 20.0, and 0.0 ms also gives 20.0.
  const ReadingCase cases[] = {
      {"[12:00:00] [Server thread/INFO]: The tick rate is 20.0 ticks per second (average tick time: 3.46 ms)",
       20.0, 3.5},
      {"[12:00:00] [Server thread/INFO]: The tick rate is 21.37 ticks per second", 20.0, std::nullopt},
      {kForgeOverworld, 20.0, 3.2},
      {kForgeOverall, 19.9, 4.3},
      {"[12:00:00] [Server thread/INFO]: minecraft:the_nether: Mean tick time: 12.25 ms. Mean TPS: 20.000", 20.0,
       12.3},
      // Paper / spark: the first of the three numbers.
      {"[12:00:00 INFO]: TPS from last 1m, 5m, 15m: *19.96, 19.5, 18.0", 20.0, std::nullopt},
      {"[12:00:00] [Server thread/INFO]: MSPT from last 5s, 10s, 1m: 7.25", std::nullopt, 7.3},
      // Since 1.20.3 the time per tick arrives on a line of its own without
      // a prefix; the ticks per second follow from it.
      {kModernAverage, 20.0, 3.2},
      {"Average time per tick: 62.5ms (Target: 50.0ms)", 16.0, 62.5},
      {"Average time per tick: 0.0ms (Target: 50.0ms)", 20.0, 0.0},
  };
  for (const auto& c : cases) {
    // Without the reset, a value from the previous case would remain wherever the next line has
    // none. The query is noted after it so that the window is open for the line.
    tracker.reset();
    tracker.note_query_sent("tick query");
    EXPECT_TRUE(tracker.observe_line(c.line)) << c.line;
    EXPECT_EQ(tracker.snapshot(), (TpsSnapshot{c.tps, c.mspt, std::nullopt})) << c.line;
  }
}

TEST_F(TpsTrackerTest, LinesWithoutReadings) {
  // The first three belong to a real answer but hold no measurement: the target rate is what the
  // server aims at. "1.2.3" and "." stand where a number is expected and must be refused, not read
  // in part.
  const std::string_view lines[] = {
      kModernStatus,
      kModernRate,
      kModernPercentiles,
      "[12:00:00] [Server thread/INFO]: The tick rate is 1.2.3 ticks per second",
      "[12:00:00] [Server thread/INFO]: The tick rate is . ticks per second",
      "[12:00:00] [Server thread/INFO]: Steve joined the game",
      // Chat cannot inject readings, even inside the window.
      "[12:00:00] [Server thread/INFO]: <Steve> TPS: 1.0",
      "[12:00:00] [Server thread/INFO]: [Not Secure] <Steve> Mean tick time: 900 ms. Mean TPS: 1.1",
      "",
  };
  // The window is open for each line, so a refusal is due to the line itself.
  for (auto line : lines) {
    tracker.note_query_sent("tick query");
    EXPECT_FALSE(tracker.observe_line(line)) << line;
  }
  EXPECT_EQ(tracker.snapshot(), TpsSnapshot{});
  EXPECT_TRUE(tracker.tps_history().empty());
}

TEST_F(TpsTrackerTest, ModernAnswerUsesTheAnnouncedTargetRate) {
  tracker.note_query_sent("tick query");
  // Remembered for the average line that follows but not a reading, hence false. At 3.2 ms per
  // tick the server could do 312.5, so the announced 10.0 is the limit that applies.
  EXPECT_FALSE(tracker.observe_line("[12:00:00] [Server thread/INFO]: Target tick rate: 10.0 per second."));
  EXPECT_TRUE(tracker.observe_line(kModernAverage));
  EXPECT_EQ(tracker.snapshot().current_tps, 10.0);
  // The target is used once; the next answer starts from the default again.
  tracker.note_query_sent("tick query");
  EXPECT_TRUE(tracker.observe_line(kModernAverage));
  EXPECT_EQ(tracker.snapshot().current_tps, 20.0);
}

TEST_F(TpsTrackerTest, NothingOutsideTheWindow) {
  EXPECT_FALSE(tracker.observe_line(kForgeOverall));
  EXPECT_FALSE(tracker.is_query_noise("[12:00:00] [Server thread/INFO]: Unknown or incomplete command, see below "
                                      "for error"));
  tracker.note_query_sent("forge tps");
  EXPECT_TRUE(tracker.query_window_open());
  // The window is open at 1999 ms and closed at exactly 2000 ms.
  now += 1999ms;
  EXPECT_TRUE(tracker.is_query_noise(kForgeOverall));
  now += 1ms;
  EXPECT_FALSE(tracker.query_window_open());
  EXPECT_FALSE(tracker.observe_line(kForgeOverall));
  EXPECT_FALSE(tracker.is_query_noise(kForgeOverall));
  EXPECT_EQ(tracker.snapshot(), TpsSnapshot{});
}

TEST_F(TpsTrackerTest, QueryNoise) {
  struct Case {
    std::string_view line;
    bool noise;
  };
  // Whole commands must match, so "forge tps now" is not noise. Where the complaint shows a
  // shortened command after "...", what is left has to be the end of a query: "oforge tps" fits
  // "neoforge tps", "foo bar" fits none. A chat message quoting a complaint stays visible, and so
  // does a tick time without its "Mean TPS" part.
  const Case cases[] = {
      // Echoes of the query and the game's complaints about it.
      {"/forge tps", true},
      {"forge tps", true},
      {"  tick query  ", true},
      {"tick query\r", true},  // a container terminal's echo of the line written to it
      {"[12:00:00] [Server thread/INFO]: neoforge tps", true},  // the command the panel noted
      {"[12:00:00] [Server thread/INFO]: Unknown or incomplete command, see below for error", true},
      {"[12:00:00] [Server thread/INFO]: forge tps<--[HERE]", true},
      {"[12:00:00] [Server thread/INFO]: ...oforge tps<--[HERE]", true},
      {"[12:00:00] [Server thread/INFO]: ...tps<--[HERE]", true},
      {"[12:00:00] [Server thread/INFO]: foo bar<--[HERE]", false},
      {"[12:00:00] [Server thread/INFO]: ...foo bar<--[HERE]", false},
      {"[12:00:00] [Server thread/INFO]: Incorrect argument for command", true},
      {"[12:00:00] [Server thread/INFO]: forge tps now", false},
      {"[12:00:00] [Server thread/INFO]: /tick query please", false},
      // Answers.
      {kModernStatus, true},
      {kModernRate, true},
      {kModernAverage, true},
      {kModernPercentiles, true},
      {kForgeOverworld, true},
      {kForgeOverall, true},
      {"[12:00:00] [Server thread/INFO]: Overall : 20.0", true},
      {"[12:00:00] [Server thread/INFO]: The tick rate is 20.0 ticks per second (average tick time: 3.46 ms)",
       true},
      {"[12:00:00] [Server thread/INFO]: [Server: Target tick rate: 20.0 per second.]", true},
      // Anything else.
      {"[12:00:00] [Server thread/INFO]: Steve joined the game", false},
      {"[12:00:00] [Server thread/INFO]: <Steve> Unknown or incomplete command", false},
      {"[12:00:00] [Server thread/INFO]: Mean tick time: 3 ms", false},
      {"[12:00:00] [Server thread/INFO]: ", false},
      {"", false},
      {"[wrapper] Minecraft server stopped (exit code 0)", false},
  };
  for (const auto& c : cases) {
    // Noted again for each case, and the longest command is used so that its shortened forms can
    // be tested.
    tracker.note_query_sent("neoforge tps");
    EXPECT_EQ(tracker.is_query_noise(c.line), c.noise) << c.line;
  }
}

TEST_F(TpsTrackerTest, PartialSamplesKeepTheOtherValue) {
  // Sets both values. The line below brings just a time per tick, so 18.0 stays current and the
  // rate history gets no second entry.
  tracker.record_sample(18.0, 40.0);
  tracker.note_query_sent("tick query");
  EXPECT_TRUE(tracker.observe_line("[12:00:00] [Server thread/INFO]: MSPT from last 5s: 55.56"));
  EXPECT_EQ(tracker.snapshot(), (TpsSnapshot{18.0, 55.6, std::nullopt}));
  EXPECT_EQ(tracker.tps_history(), (std::vector<double>{18.0}));
  EXPECT_EQ(tracker.mspt_history(), (std::vector<double>{40.0, 55.6}));
}

TEST_F(TpsTrackerTest, HistoriesKeepTheNewestSixty) {
  // The 61st sample pushes out the first, 0.1 and 1, so both histories begin with the second: 0.2
  // and 2.0.
  for (int i = 1; i <= 61; ++i) tracker.record_sample(i / 10.0, i);
  const auto tps = tracker.tps_history();
  const auto mspt = tracker.mspt_history();
  ASSERT_EQ(tps.size(), 60u);
  ASSERT_EQ(mspt.size(), 60u);
  EXPECT_EQ(tps.front(), 0.2);
  EXPECT_EQ(tps.back(), 6.1);
  EXPECT_EQ(mspt.front(), 2.0);
  EXPECT_EQ(mspt.back(), 61.0);
}

TEST_F(TpsTrackerTest, LatencyEstimateOnlyWhileNoTpsIsKnown) {
  // Both edges of each band: up to 34 ms means 20.0, from 35 ms 19.5, from 75 ms 18.0 and from 150
  // ms 15.0, with no upper end.
  const std::pair<std::uint64_t, double> bands[] = {{0, 20.0},  {34, 20.0},  {35, 19.5}, {74, 19.5},
                                                    {75, 18.0}, {149, 18.0}, {150, 15.0}, {5000, 15.0}};
  for (auto [latency, expected] : bands) {
    // Needed before each latency, because an estimate already in place is not replaced by a later
    // one.
    tracker.reset();
    tracker.record_probe_latency(latency);
    EXPECT_EQ(tracker.snapshot(), (TpsSnapshot{expected, std::nullopt, latency})) << latency;
  }
  tracker.reset();
  tracker.record_probe_latency(34);
  // Would give 15.0 by itself, but a rate is already known, so the latency changes and the rate
  // and its history do not.
  tracker.record_probe_latency(200);
  EXPECT_EQ(tracker.snapshot(), (TpsSnapshot{20.0, std::nullopt, 200}));
  EXPECT_EQ(tracker.tps_history(), (std::vector<double>{20.0}));

  tracker.record_sample(12.0, std::nullopt);  // a real reading replaces the estimate
  tracker.record_probe_latency(10);
  EXPECT_EQ(tracker.snapshot(), (TpsSnapshot{12.0, std::nullopt, 10}));

  tracker.reset();
  EXPECT_EQ(tracker.snapshot(), TpsSnapshot{});
  EXPECT_TRUE(tracker.tps_history().empty());
  EXPECT_TRUE(tracker.mspt_history().empty());
  // The reset has forgotten the real reading of 12.0, so estimates apply again: 100 ms lies in the
  // band from 75 to 149.
  tracker.record_probe_latency(100);
  EXPECT_EQ(tracker.snapshot().current_tps, 18.0);
}

TEST_F(TpsTrackerTest, DemandWindow) {
  EXPECT_FALSE(tracker.demand_active());
  tracker.mark_demand();
  // Demand lasts 15 seconds from the last mark: still active after 14999 ms, over at exactly 15000
  // ms.
  now += 14999ms;
  EXPECT_TRUE(tracker.demand_active());
  now += 1ms;
  EXPECT_FALSE(tracker.demand_active());
  tracker.mark_demand();
  tracker.reset();
  EXPECT_TRUE(tracker.demand_active()) << "a reset leaves the demand alone";
}

TEST(ParseDecimal, OnlyFinitePlainDecimals) {
  // "nan", "inf" and "1e3" are forms that the usual library conversions accept. They are refused
  // here so that they cannot become a reading.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"20.0", 20.0}, {"3.25", 3.25}, {"7", 7.0},       {"1.2.3", std::nullopt}, {".", std::nullopt},
      {"", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt}, {"infinity", std::nullopt}, {"1e3", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_decimal(text), expected) << text;
}

TEST(TpsQueryCommand, ForgeBefore1203UsesForgeTps) {
  struct Case {
    std::string_view loader;
    std::string_view version;
    std::string_view command;
  };
  // Version parts count as numbers and a missing third part as older than 1.20.3, so "1.20" still
  // uses the old command while "1.20.30" and "26.1" do not. The loader's case does not matter, and
  // neoforge is not treated as forge even on 1.20.1.
  const Case cases[] = {
      {"forge", "1.20.1", "forge tps"},  {"Forge", "1.20.1", "forge tps"},   {"forge", "1.20", "forge tps"},
      {"forge", "1.19.2", "forge tps"},  {"forge", "1.20.4", "tick query"},  {"forge", "1.20.30", "tick query"},
      {"forge", "1.21.1", "tick query"}, {"forge", "26.1", "tick query"},    {"neoforge", "1.20.1", "tick query"},
      {"fabric", "1.19.2", "tick query"}, {"vanilla", "1.16.5", "tick query"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tps_query_command(c.loader, c.version), c.command) << c.loader << " " << c.version;
  }
}

}  // namespace
}  // namespace dravik::server::process
