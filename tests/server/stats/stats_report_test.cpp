/*
 * Checks the JSON report that build_stats_report makes from a query, a source of instances and a
 * sampler. The fixture feeds the sampler copied /proc files, a fixed disk size and a clock the
 * tests move by hand, while FakeInstances supplies the trackers with tick and ping readings. The
 * tests then follow which tracker a query selects, what is shown as null and how the history
 * grows. Two small tables at the end check the rounding of loads and the conversion of time
 * stamps.
 */
#include "server/stats/stats_report.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/json/writer.hpp"
#include "server/stats/stats_query.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::server::stats {
namespace {

using namespace std::chrono_literals;
using process::TpsSnapshot;
using process::TpsTracker;

const std::filesystem::path kReportProcFixtures = std::filesystem::path(DRAVIK_FIXTURES_DIR) / "proc";
constexpr pid_t kReportFixturePid = 4242;

// A registry double: instances by id, each with an optional console tracker.
class FakeInstances final : public InstanceStatsSource {
 public:
  // The tracker is separate from running: a stopped instance may still have one with old readings,
  // and a running one may have none.
  struct Instance {
    std::string name;
    bool running = false;
    std::uint64_t players = 0;
    std::shared_ptr<TpsTracker> tracker;  // null: no console
  };

  std::map<std::string, Instance> instances;
  std::optional<std::string> active;
  // What active_tracker hands out when there is no active instance or the active one has no
  // tracker, so that call does not return null unless a test clears this.
  std::shared_ptr<TpsTracker> fallback = process::new_tps_tracker();

  bool is_instance_running(const std::string& id) const override {
    auto found = instances.find(id);
    return found != instances.end() && found->second.running;
  }
  std::shared_ptr<TpsTracker> instance_tracker(const std::string& id) const override {
    auto found = instances.find(id);
    // Null stands both for an unknown id and for an instance without a console.
    return found == instances.end() ? nullptr : found->second.tracker;
  }
  std::optional<std::string> active_instance_id() const override { return active; }
  std::shared_ptr<TpsTracker> active_tracker() const override {
    auto tracker = active ? instance_tracker(*active) : nullptr;
    return tracker ? tracker : fallback;
  }
  // The map keeps the instances sorted by id, which gives the probes a fixed order.
  std::vector<InstanceProbe> probe_instances() const override {
    std::vector<InstanceProbe> probes;
    for (const auto& [id, instance] : instances) {
      InstanceProbe probe{id, instance.name, instance.running, instance.players, std::nullopt};
      // The snapshot is taken from stopped instances too, so hiding their old readings is left to
      // the report.
      if (instance.tracker) probe.snapshot = instance.tracker->snapshot();
      probes.push_back(std::move(probe));
    }
    return probes;
  }
};

// Two samples are recorded, so the history reads 19.0 and then tps, and the current value is the
// later one. A test can thus tell the history from the latest reading.
std::shared_ptr<TpsTracker> tracker_with(double tps, double mspt, std::uint64_t ping) {
  auto tracker = process::new_tps_tracker();
  tracker->record_sample(19.0, 40.0);
  tracker->record_sample(tps, mspt);
  tracker->record_probe_latency(ping);
  return tracker;
}

// The member order matters: proc_ and now_ come before sampler_, whose initializer takes the
// folder's path and a clock bound to this fixture. The files are copied only in the constructor
// body, after the sampler is built but before the first report.
class StatsReportTest : public ::testing::Test {
 protected:
  StatsReportTest() {
    std::filesystem::copy(kReportProcFixtures / "first", proc_.path(), std::filesystem::copy_options::recursive);
  }

  StatsSamplerOptions sampler_options() {
    StatsSamplerOptions options;
    options.host = HostReaderOptions{proc_.path(), kReportFixturePid, [](const std::filesystem::path& point) {
                                       // Only /srv has a size, so choosing another mount for
                                       // /srv/panel would not give the expected disk figures.
                                       return point == "/srv" ? std::optional(DiskSpace{5000, 1200}) : std::nullopt;
                                     }};
    options.clock = [this] { return now_; };
    return options;
  }

  nlohmann::json report(std::optional<std::string> instance_id) {
    return build_stats_report(StatsQuery{std::move(instance_id)}, instances_, sampler_, "/srv/panel");
  }

  tests::TempDir proc_;
  std::chrono::system_clock::time_point now_{std::chrono::milliseconds(1'700'000'000'123)};
  FakeInstances instances_;
  StatsSampler sampler_{sampler_options()};
};

TEST_F(StatsReportTest, WithoutInstancesReportsTheHostOnly) {
  const nlohmann::json reply = report(std::nullopt);
  // Used memory is total less available: 16777216000 - 6291456000 = 10485760000. The loads are the
  // reader's 1.6807 and 14.3907 rounded to one decimal, and the first report's history holds just
  // the current sample.
  const std::string sample =
      R"({"freeDiskBytes":1200,"maxMemoryBytes":16777216000,"mspt":null,"pingLatencyMs":null,)"
      R"("processCpuLoad":1.7,"systemCpuLoad":14.4,"timestamp":1700000000123,"totalDiskBytes":5000,)"
      R"("tps":null,"usedMemoryBytes":10485760000})";
  EXPECT_EQ(core::json::to_compact(reply),
            R"({"activeInstanceId":null,"allInstancesTelemetry":{},"current":)" + sample + R"(,"history":[)" +
                sample + R"(],"mspt":null,"msptHistory":[],"pingLatencyMs":null,"tps":null,"tpsHistory":[]})");
}

TEST_F(StatsReportTest, ANamedRunningInstanceIsSelectedOverTheActiveOne) {
  auto named = tracker_with(18.5, 54.0, 12);
  auto active = tracker_with(20.0, 10.0, 3);
  instances_.instances["alpha"] = {"Alpha", true, 2, active};
  instances_.instances["beta"] = {"Beta", true, 5, named};
  instances_.active = "alpha";

  const nlohmann::json reply = report("beta");
  EXPECT_EQ(reply["activeInstanceId"], "beta");
  EXPECT_EQ(reply["tps"], 18.5);
  EXPECT_EQ(reply["mspt"], 54.0);
  EXPECT_EQ(reply["pingLatencyMs"], 12);
  EXPECT_EQ(core::json::to_compact(reply["tpsHistory"]), "[19.0,18.5]");
  EXPECT_EQ(core::json::to_compact(reply["msptHistory"]), "[40.0,54.0]");
  EXPECT_EQ(reply["current"]["tps"], 18.5);
  // Building the report marks demand on the selected tracker. The other one is still read for
  // allInstancesTelemetry below, but that puts no demand on it.
  EXPECT_TRUE(named->demand_active());
  EXPECT_FALSE(active->demand_active());
  EXPECT_EQ(core::json::to_compact(reply["allInstancesTelemetry"]),
            R"({"alpha":{"id":"alpha","mspt":10.0,"name":"Alpha","pingLatencyMs":3,"playerCount":2,"running":true,"tps":20.0},)"
            R"("beta":{"id":"beta","mspt":54.0,"name":"Beta","pingLatencyMs":12,"playerCount":5,"running":true,"tps":18.5}})");
}

TEST_F(StatsReportTest, AStoppedOrUnknownInstanceSelectsNothing) {
  // The tracker does hold readings, so the nulls below come from the instance being stopped and
  // not from missing data.
  auto stale = tracker_with(17.0, 60.0, 40);
  instances_.instances["gamma"] = {"Gamma", false, 1, stale};
  instances_.active = "gamma";
  for (const std::string id : {"gamma", "missing", ""}) {
    const nlohmann::json reply = report(id);
    // The id asked for is echoed back even when it selects nothing; the active instance does not
    // replace it.
    EXPECT_EQ(reply["activeInstanceId"], id);
    EXPECT_TRUE(reply["tps"].is_null());
    EXPECT_TRUE(reply["mspt"].is_null());
    EXPECT_TRUE(reply["pingLatencyMs"].is_null());
    EXPECT_TRUE(reply["tpsHistory"].empty());
    EXPECT_TRUE(reply["current"]["tps"].is_null());
  }
  EXPECT_FALSE(stale->demand_active());
  // The stopped server's last readings are hidden; its players are not.
  EXPECT_EQ(core::json::to_compact(report(std::nullopt)["allInstancesTelemetry"]),
            R"({"gamma":{"id":"gamma","mspt":null,"name":"Gamma","pingLatencyMs":null,"playerCount":1,"running":false,"tps":null}})");
}

TEST_F(StatsReportTest, TheActiveInstanceWithoutConsoleFallsBackToTheLegacyTracker) {
  instances_.fallback = tracker_with(19.5, 30.0, 7);
  instances_.instances["delta"] = {"Delta", true, 0, nullptr};
  instances_.active = "delta";

  // Named and running but without a console: as if nothing were named.
  const nlohmann::json reply = report("delta");
  EXPECT_EQ(reply["activeInstanceId"], "delta");
  EXPECT_EQ(reply["tps"], 19.5);
  EXPECT_TRUE(instances_.fallback->demand_active());

  // The fallback tracker still holds 19.5, but with neither a named nor an active instance the
  // report leaves it out.
  instances_.active.reset();
  const nlohmann::json without_active = report(std::nullopt);
  EXPECT_TRUE(without_active["activeInstanceId"].is_null());
  EXPECT_TRUE(without_active["tps"].is_null());
}

TEST_F(StatsReportTest, HistoryKeepsTheNewestSixtySamples) {
  for (int i = 0; i < 60; ++i) {
    now_ += 5s;
    EXPECT_EQ(report(std::nullopt)["history"].size(), static_cast<std::size_t>(i + 1));
  }
  // The 60 samples stand at 5 to 300 seconds past the start. The next one, at 305, pushes out the
  // one at 5, so the sample now second, at 10, must become the first.
  const auto second_timestamp = sampler_.history()[1].timestamp;
  now_ += 5s;
  const nlohmann::json reply = report(std::nullopt);
  ASSERT_EQ(reply["history"].size(), 60u);
  EXPECT_EQ(reply["history"].front()["timestamp"], second_timestamp);
  EXPECT_EQ(reply["history"].back(), reply["current"]);
}

TEST(LoadPercent, RoundsToOneDecimalWithinZeroToHundred) {
  struct Case {
    double reader;
    double load;
  };
  // A process may use more than one processor, so 173 is cut to 100. NaN, which the reader gives
  // when no tick passed, becomes 0, and so does infinity, which is not cut to 100. The comparison
  // is exact, so the rounded value must be the very double of the literal.
  const Case cases[] = {{45.67, 45.7}, {173.0, 100.0}, {0.04, 0.0}, {0.06, 0.1}, {100.0, 100.0},
                        {-3.0, 0.0}, {std::nan(""), 0.0}, {INFINITY, 0.0}};
  for (const Case& c : cases) EXPECT_EQ(load_percent(c.reader), c.load) << c.reader;
}

TEST(UnixMillis, TruncatesAndClampsBeforeTheEpoch) {
  using std::chrono::system_clock;
  // Rounding to the nearest would give 2000 here. A time before 1970 becomes 0, not a negative
  // number.
  EXPECT_EQ(unix_millis(system_clock::time_point(std::chrono::microseconds(1'999'999))), 1999);
  EXPECT_EQ(unix_millis(system_clock::time_point(-5s)), 0);
}

}  // namespace
}  // namespace dravik::server::stats
