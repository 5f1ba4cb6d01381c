/*
 * Drives WarmSessionManager, which keeps an engine running for an instance between requests,
 * against a fake game server. Two kinds of time meet here: the idle limit and the delayed flush
 * and release follow a clock the tests move by hand, while the engine is a real process whose
 * effects are awaited with eventually. A test calls prepare to write the server folder, and may
 * change timings_ or services_ until its first call of manager(), which builds the manager from
 * them. The outcome is read from the manager's size, the engine table, the registry's operation on
 * the instance, and server.properties.
 */
#include "server/services/preview_session/warm_session_manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/model/server_properties.hpp"
#include "server/services/preview/preview_worker.hpp"
#include "server/services/preview_session/warm_reaper.hpp"
#include "tests/fixtures/fake_server_control.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/instance/registry_fixture.hpp"
#include "tests/server/process/process_fixture.hpp"
#include "tests/server/services/preview_session/manual_session_clock.hpp"

namespace dravik::server::services::preview_session {
namespace {

using namespace std::chrono_literals;

const std::string kId = "warm1";

// Each engine gets one gamerule block, so counting a gamerule line that occurs once in it counts
// the engines. A prefix also takes longer commands: "forceload remove" counts "forceload remove
// all" too.
std::size_t count_starting(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
}

// One world-less instance whose server folder runs the fake game server:
// its warm engine works in that folder, under the instance's own settings.
class WarmSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_.write_record(kId, R"({"id": "warm1", "name": "Warm", "minecraftVersion": "1.21.1",
                                   "internalMcPort": 25581, "externalMcPort": 25582})");
    registry_ = fixture_.open();
    ASSERT_TRUE(registry_);
    auto services = std::make_shared<preview::PreviewServices>();
    services->instances = registry_;
    services->installer = std::make_shared<tests::FakeInstaller>();
    services->properties_locks = std::make_shared<process::PropertiesLocks>();
    services->engines = table_;
    services_ = services;
    timings_.exit_wait = 10s;
  }

  // Ends the engine before the members, and with them the folder it runs in, are destroyed. A test
  // may have called end_all already, so a second call has to be accepted; a test that did not use
  // the manager has none.
  void TearDown() override {
    if (manager_) manager_->end_all();
  }

  void prepare(tests::fake_server::Modes modes = {}) {
    modes.no_listen = true;
    tests::FakeServerSetup setup;
    setup.port = 25581;
    setup.modes = modes;
    // A setting of the instance's own, so a restore that merely wrote defaults would not match
    // before_.
    setup.extra_properties = {{"difficulty", "hard"}};
    tests::prepare_fake_server(root(), setup);
    before_ = tests::read_file(root() / "server.properties");
  }

  WarmSessionManager& manager() {
    if (!manager_) manager_ = WarmSessionManager::create(services_, clock_, timings_);
    return *manager_;
  }

  std::filesystem::path instance_dir() const { return fixture_.instances() / kId; }
  std::filesystem::path root() const { return instance_dir() / "server"; }
  std::vector<std::string> input() const { return tests::recorded_stdin(root()); }

  // The engine records a command some time after it was sent, so this polls. It asks for at least
  // count lines; a test that needs the exact number counts again afterwards.
  bool input_has(std::string_view prefix, std::size_t count) const {
    return tests::eventually([&] { return count_starting(input(), prefix) >= count; });
  }

  WarmSessionStatus ensure(std::string_view seed = "") {
    auto status = manager().ensure(kId, std::nullopt, seed);
    EXPECT_TRUE(status.has_value()) << (status ? "" : status.error().message);
    return status.value_or(WarmSessionStatus{});
  }

  // Ensures and waits for the engine to report its start (and get its gamerules).
  WarmSessionStatus ensure_ready(std::string_view seed = "") {
    const auto first = ensure(seed);
    // Repeated calls with the same seed find the same session, so polling starts no second engine.
    // The status returned is the first one, whose is_ready may still be false; its port stays
    // valid.
    EXPECT_TRUE(tests::eventually([&] { return ensure(seed).is_ready; }));
    EXPECT_TRUE(input_has("gamerule doEntityDrops", 1));
    return first;
  }

  // A value of the live server.properties, empty when it has none.
  std::string live_setting(std::string_view key) const {
    const std::string text = tests::read_file(root() / "server.properties");
    const auto properties = core::model::parse_server_properties(text);
    auto value = properties.value(key);
    return value ? std::string(*value) : std::string();
  }

  tests::RegistryFixture fixture_;
  std::shared_ptr<instance::InstanceManager> registry_;
  std::shared_ptr<preview::EngineTable> table_ = preview::EngineTable::create(2);
  std::shared_ptr<const preview::PreviewServices> services_;
  std::shared_ptr<ManualSessionClock> clock_ = std::make_shared<ManualSessionClock>();
  WarmTimings timings_;
  std::shared_ptr<WarmSessionManager> manager_;
  std::string before_;
};

TEST_F(WarmSessionTest, EnsureKeepsOneEngineForTheSameOrABlankSeed) {
  prepare();
  const auto first = ensure_ready("  42 ");
  EXPECT_NE(first.port, 0);
  EXPECT_FALSE(first.is_busy);
  EXPECT_EQ(live_setting("server-port"), std::to_string(first.port)) << "the engine runs on a port of its own";
  // The seed was given as "  42 " and is compared after trimming; a blank one accepts the engine
  // that is running.
  for (std::string_view seed : {"42", "", "   ", " 42\t"}) {
    SCOPED_TRACE(seed);
    const auto again = ensure(seed);
    EXPECT_EQ(again.port, first.port);
    EXPECT_TRUE(again.is_ready);
  }
  EXPECT_EQ(manager().size(), 1U);
  EXPECT_EQ(table_->size(), 1U);
  EXPECT_EQ(count_starting(input(), "gamerule doDaylightCycle"), 1U) << "one engine, one gamerule block";
  EXPECT_EQ(count_starting(input(), "stop"), 0U);
}

TEST_F(WarmSessionTest, ASeedChangeRestartsTheEngineWithTheNewSeed) {
  prepare();
  ensure_ready("42");
  EXPECT_EQ(live_setting("level-seed"), "42");
  const auto second = ensure("43");
  EXPECT_FALSE(second.is_ready) << "a new engine";
  // The old engine got the stop sequence before the new one was started.
  const auto lines = input();
  // Both engines run in the same folder and add to one record. The new one gets its gamerules only
  // once it is ready, so the old one's stop sequence is still the end of the record here.
  ASSERT_GE(lines.size(), 3U);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"forceload remove all", "save-all flush", "stop"}));
  EXPECT_TRUE(tests::eventually([&] { return ensure("43").is_ready; }));
  // The engine records its input as it reads it, a little after it reports ready.
  EXPECT_TRUE(input_has("gamerule doDaylightCycle", 2));
  EXPECT_EQ(count_starting(input(), "gamerule doDaylightCycle"), 2U);
  EXPECT_EQ(live_setting("level-seed"), "43");
  EXPECT_EQ(manager().size(), 1U);
  EXPECT_EQ(table_->size(), 1U);
}

TEST_F(WarmSessionTest, AStreamForcesItsBatchesThenFlushesAndReleasesThemOnTheClock) {
  prepare();
  ensure_ready();
  auto message = manager().stream_viewport(kId, "", -384, -384, 383, 383);
  ASSERT_TRUE(message.has_value()) << message.error().message;
  EXPECT_EQ(*message, "Dispatched chunk generation for bounds (-384, -384) to (383, 383) in 9 batch(es)");
  ASSERT_TRUE(input_has("forceload add", 9));
  auto lines = input();
  auto first = std::find(lines.begin(), lines.end(), "forceload add -384 -384 -129 -129");
  ASSERT_NE(first, lines.end());
  ASSERT_GE(lines.end() - first, 9);
  EXPECT_EQ(*(first + 8), "forceload add 128 128 383 383");

  // "save-all flush" 1.5 s after the stream, the release 3 s after that.
  EXPECT_EQ(clock_->pending(), 2U);
  clock_->advance(1499ms);
  EXPECT_EQ(count_starting(input(), "save-all flush"), 0U);
  // The engine's record lags behind, so a missing line proves little on its own; the count shows
  // that neither task has run yet.
  EXPECT_EQ(clock_->pending(), 2U);
  // 1499 + 1 = 1500 ms: a task runs when its time is reached, not only once it has passed.
  clock_->advance(1ms);
  ASSERT_TRUE(input_has("save-all flush", 1));
  EXPECT_EQ(clock_->pending(), 1U);
  clock_->advance(2999ms);
  EXPECT_EQ(clock_->pending(), 1U);
  EXPECT_EQ(count_starting(input(), "forceload remove"), 0U);
  clock_->advance(1ms);
  EXPECT_EQ(clock_->pending(), 0U);
  ASSERT_TRUE(input_has("forceload remove", 9));
  lines = input();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "forceload remove -384 -384 -129 -129"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "forceload remove 128 128 383 383"), lines.end());
  // Each batch is released by its own command; remove all would also drop chunks that another
  // stream holds.
  EXPECT_EQ(count_starting(lines, "forceload remove all"), 0U);
}

TEST_F(WarmSessionTest, OverlappingStreamsReleaseOnlyWhatNoStreamStillHolds) {
  prepare();
  ensure_ready();
  ASSERT_TRUE(manager().stream_viewport(kId, "", 0, 0, 31, 15).has_value());  // chunks x 0..1, z 0
  // The first stream starts at 0 and releases at 4500 ms, the second starts at 1000 and releases
  // at 5500. The steps of 3500 and 1000 ms below land exactly on the two releases.
  clock_->advance(1000ms);
  ASSERT_TRUE(manager().stream_viewport(kId, "", 16, 0, 47, 15).has_value());  // chunks x 1..2, z 0
  // The first stream's release frees chunk 0 only: chunk 1 waits for the second flush.
  clock_->advance(3500ms);
  ASSERT_TRUE(input_has("forceload remove", 1));
  EXPECT_EQ(count_starting(input(), "forceload remove"), 1U);
  EXPECT_NE(std::find(input().begin(), input().end(), "forceload remove 0 0 15 15"), input().end());
  clock_->advance(1000ms);
  ASSERT_TRUE(input_has("forceload remove", 2));
  const auto lines = input();
  // Chunks 1 and 2 come free together, blocks 16 to 47, in one command.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "forceload remove 16 0 47 15"), lines.end());
}

TEST_F(WarmSessionTest, AStreamBeforeTheEngineIsReadyStartsItAndSendsNothing) {
  auto slow = tests::fake_server::Modes{};
  slow.slow_start_ms = 600'000;
  prepare(slow);
  // The engine is still booting when the test ends, so TearDown may have to sit out this wait; it
  // must be set before manager() first runs.
  timings_.exit_wait = 200ms;
  auto message = manager().stream_viewport(kId, "", 0, 0, 100, 100);
  ASSERT_TRUE(message.has_value()) << message.error().message;
  EXPECT_EQ(*message, "Worker is still booting; command queued for initialization.");
  EXPECT_EQ(manager().size(), 1U);
  EXPECT_EQ(clock_->pending(), 0U) << "no flush either";
  // Waits until the process is up, so the empty record below means that nothing was sent, not that
  // nothing had started.
  ASSERT_TRUE(tests::eventually([&] { return !tests::recorded_args(root()).empty(); }));
  EXPECT_EQ(count_starting(input(), "forceload add"), 0U);
}

TEST_F(WarmSessionTest, AreasOverTheCapAreRefused) {
  prepare();
  // 16385 chunks in a row, one above the cap. The size is checked before a session is made.
  auto refused = manager().stream_viewport(kId, "", 0, 0, 16385 * 16 - 1, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Area too large: 16385 chunks (at most 16384)");
  EXPECT_EQ(manager().size(), 0U) << "no engine for a refused request";
}

TEST_F(WarmSessionTest, StopEndsTheEngineAndPutsTheSettingsBack) {
  prepare();
  ensure_ready("77");
  ASSERT_TRUE(registry_->operation(kId).has_value()) << "the engine holds the instance";
  manager().stop(kId);
  manager().stop(kId);           // nothing left: no error
  manager().stop("not-an-id/");  // never known: nothing happens
  const auto lines = input();
  // Read after stop has returned, without polling: the manager waits for the engine to end, so its
  // record is complete.
  ASSERT_GE(lines.size(), 3U);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"forceload remove all", "save-all flush", "stop"}));
  EXPECT_EQ(preview::kStopSequence.size(), 41U);
  EXPECT_EQ(manager().size(), 0U);
  EXPECT_EQ(table_->size(), 0U);
  EXPECT_FALSE(registry_->operation(kId).has_value());
  // Only the asked seed stays of the engine's settings.
  EXPECT_EQ(tests::read_file(root() / "server.properties"), before_ + "level-seed=77\n");
}

TEST_F(WarmSessionTest, AnEngineThatIgnoresStopIsKilled) {
  auto stubborn = tests::fake_server::Modes{};
  // With the stop command and SIGTERM both ignored, only a forced kill is left, once exit_wait has
  // run out. The settings must come back on this path too.
  stubborn.ignore_stop = true;
  stubborn.ignore_sigterm = true;
  prepare(stubborn);
  timings_.exit_wait = 200ms;
  ensure_ready();
  manager().stop(kId);
  EXPECT_EQ(table_->size(), 0U);
  EXPECT_EQ(tests::read_file(root() / "server.properties"), before_);
  // The next ensure starts a fresh engine in the same folder.
  EXPECT_FALSE(ensure().is_ready);
}

TEST_F(WarmSessionTest, TheReaperEndsSessionsIdleForAMinute) {
  prepare();
  ensure_ready();
  // Uses fall at 0 and 59 s: the first reap finds 59 s of idleness, the second 118 - 59 = 59, and
  // the last 119 - 59 = 60, which is enough. The stream's own flush and release run at 60.5 and
  // 63.5 s on the way; if they counted as use, the last reap would keep the session.
  clock_->advance(59s);
  manager().reap_idle();
  EXPECT_EQ(manager().size(), 1U);
  // A stream counts as use.
  ASSERT_TRUE(manager().stream_viewport(kId, "", 0, 0, 0, 0).has_value());
  clock_->advance(59s);
  manager().reap_idle();
  EXPECT_EQ(manager().size(), 1U);
  clock_->advance(1s);
  manager().reap_idle();
  EXPECT_EQ(manager().size(), 0U);
  EXPECT_TRUE(input_has("stop", 1));
  EXPECT_EQ(tests::read_file(root() / "server.properties"), before_);
  EXPECT_FALSE(registry_->operation(kId).has_value());
}

TEST_F(WarmSessionTest, TheReaperTaskChecksAtOnceOnTheWorkers) {
  prepare();
  ensure_ready();
  // Reaches the idle limit before the reaper exists, so its first tick already finds something to
  // end.
  clock_->advance(60s);
  auto workers = std::make_shared<core::concurrency::WorkerPool>(1, 4);
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  // The period is the real five seconds: only the first, immediate tick can
  // end the session within this test.
  auto reaper = spawn_warm_reaper(io.get_executor(), manager_, workers);
  EXPECT_TRUE(tests::eventually([&] { return manager().size() == 0; }));
  // The order matters: the reaper stops first, then the loop is let go and joined, as destroying a
  // joinable thread would terminate the program; the worker pool its ticks use is shut down last.
  reaper->stop();
  guard.reset();
  io.stop();
  loop.join();
  workers->shutdown();
  EXPECT_EQ(tests::read_file(root() / "server.properties"), before_);
}

TEST_F(WarmSessionTest, AnEngineThatExitedIsDroppedAndTheNextUseStartsAnother) {
  auto crashing = tests::fake_server::Modes{};
  // The mode holds for each start from this folder, so the second engine crashes as well, which
  // the last part relies on.
  crashing.crash_after_ms = 300;
  prepare(crashing);
  ensure_ready();
  ASSERT_TRUE(tests::eventually([&] { return std::filesystem::exists(root() / "crash-reports"); }));
  // The reaper drops it at once, idle or not, and the settings come back.
  ASSERT_TRUE(tests::eventually([&] {
    // The crash report can appear before the process has ended, so a single reap might come too
    // early.
    manager().reap_idle();
    return manager().size() == 0;
  }));
  EXPECT_EQ(tests::read_file(root() / "server.properties"), before_);
  EXPECT_FALSE(registry_->operation(kId).has_value());
  EXPECT_EQ(table_->size(), 0U);
  // A stream to a dead engine launches a new one rather than failing.
  ensure_ready();
  ASSERT_TRUE(tests::eventually([&] {
    return count_starting(tests::recorded_stdin(root()), "gamerule doDaylightCycle") >= 2;
  }));
  ASSERT_TRUE(tests::eventually([&] {
    // While the second engine lives, the stream is just dispatched; once it has crashed, the same
    // call starts a third engine and answers that it is booting. Hence the loop.
    auto message = manager().stream_viewport(kId, "", 0, 0, 0, 0);
    return message && *message == "Worker is still booting; command queued for initialization.";
  }));
  EXPECT_EQ(manager().size(), 1U);
}

TEST_F(WarmSessionTest, EndingTheInstancesEnginesAndShutdown) {
  prepare();
  ensure_ready("5");
  manager().end_instance_engines(kId);
  EXPECT_EQ(manager().size(), 0U);
  EXPECT_EQ(table_->size(), 0U);
  EXPECT_EQ(tests::read_file(root() / "server.properties"), before_ + "level-seed=5\n");

  // Ending the instance's engines leaves the manager usable, unlike end_all. The blank seed goes
  // with the level-seed=5 already in the live file, so no second line is added.
  ensure_ready();
  manager().end_all();
  EXPECT_EQ(manager().size(), 0U);
  EXPECT_EQ(tests::read_file(root() / "server.properties"), before_ + "level-seed=5\n");
  // end_all is final: the refusal is of kind unavailable, not conflict.
  auto refused = manager().ensure(kId, std::nullopt, "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, preview::GenerationError::Kind::unavailable);
}

TEST_F(WarmSessionTest, EndingTheInstancesEnginesKillsItsOneShotEngineToo) {
  auto stuck = tests::fake_server::Modes{};
  // The engine would boot for ten minutes and ignores SIGTERM, so the run can end this early only
  // by being killed.
  stuck.slow_start_ms = 600'000;
  stuck.ignore_sigterm = true;
  prepare(stuck);
  // The run owns its slot, as the routes' runs do: it gives it back once done.
  auto run = std::async(std::launch::async, [&] {
    auto slot = table_->claim(kId);
    if (!slot) return std::string("no slot");
    preview::WorldPreviewRequest request;
    request.seed = "99";
    request.radius_blocks = 40;
    auto outcome = preview::generate_preview(*services_, *slot, kId, request, {});
    return outcome ? std::string("generated") : outcome.error().message;
  });
  // Until the arguments are recorded there may be no process to kill.
  ASSERT_TRUE(tests::eventually([&] { return !tests::recorded_args(root()).empty(); }));
  manager().end_instance_engines(kId);
  // Back only once the one-shot run has ended and put the settings back.
  EXPECT_EQ(table_->size(), 0U);
  EXPECT_EQ(tests::read_file(root() / "server.properties"), before_ + "level-seed=99\n");
  EXPECT_FALSE(registry_->operation(kId).has_value());
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_NE(run.get().find("cancelled"), std::string::npos);
}

// What makes the difference is a region file below world: with one, the engine works in a folder
// under .cache/world-seeds named after the seed, and the live folder is left alone. " 42 " is
// trimmed to s-42, a blank seed falls back to the live level-seed 777 or else to default, and a
// seed with characters unfit for a path gets a hashed name starting with h-.
TEST_F(WarmSessionTest, AnInstanceWithAWorldKeepsItAndRunsTheEngineInTheSeedsFolder) {
  const struct {
    std::string_view asked;
    std::string_view live_seed;  // level-seed of the live settings
    std::string_view folder;
  } cases[] = {
      {" 42 ", "", "s-42"},
      {"", "777", "s-777"},  // a blank seed is the world's own
      {"", "", "default"},
      {"a seed/../x", "", ""},  // hashed: never a path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    prepare();
    // prepare sets no seed, so the folder is written again with one, and before_ is taken again to
    // match.
    if (!c.live_seed.empty()) {
      tests::FakeServerSetup setup;
      setup.port = 25581;
      setup.modes.no_listen = true;
      setup.extra_properties = {{"level-seed", std::string(c.live_seed)}};
      tests::prepare_fake_server(root(), setup);
      before_ = tests::read_file(root() / "server.properties");
    }
    std::filesystem::create_directories(root() / "world" / "region");
    std::filesystem::copy_file(std::filesystem::path(DRAVIK_FIXTURES_DIR) / "world/real/1.21.1/r.0.0.mca",
                               root() / "world" / "region" / "r.0.0.mca",
                               std::filesystem::copy_options::overwrite_existing);
    const auto first = ensure(c.asked);
    ASSERT_TRUE(tests::eventually([&] { return ensure(c.asked).is_ready; }));
    EXPECT_EQ(ensure("").port, first.port);
    const auto seeds = instance_dir() / ".cache" / "world-seeds";
    std::vector<std::filesystem::path> folders;
    for (const auto& entry : std::filesystem::directory_iterator(seeds)) folders.push_back(entry.path());
    ASSERT_EQ(folders.size(), 1U);
    if (!c.folder.empty()) {
      EXPECT_EQ(folders[0].filename(), c.folder);
    } else {
      EXPECT_TRUE(folders[0].filename().string().starts_with("h-")) << folders[0];
    }
    // One gamerule block has seven lines, and they must be recorded in the seed's folder, not the
    // live one.
    EXPECT_TRUE(tests::eventually([&] { return count_starting(tests::recorded_stdin(folders[0]), "gamerule") == 7; }));
    // The live world and its settings are not the engine's.
    EXPECT_EQ(tests::read_file(root() / "server.properties"), before_);
    EXPECT_FALSE(registry_->operation(kId).has_value());
    EXPECT_TRUE(tests::recorded_stdin(root()).empty());
    manager().stop(kId);
    EXPECT_EQ(tests::recorded_stdin(folders[0]).back(), "stop");
    EXPECT_EQ(tests::read_file(root() / "server.properties"), before_);
    // Each round counts the folders under world-seeds and starts from a fresh server folder, so
    // both are removed.
    std::filesystem::remove_all(instance_dir() / ".cache");
    std::filesystem::remove_all(root());
  }
}

TEST_F(WarmSessionTest, LaunchRefusals) {
  // No server software: nothing starts and nothing is held.
  tests::FakeServerSetup setup;
  // prepare would write the jar, so the folder is set up by hand here and the settings are kept in
  // a variable of this test.
  setup.write_jar = false;
  setup.modes.no_listen = true;
  tests::prepare_fake_server(root(), setup);
  const std::string before = tests::read_file(root() / "server.properties");
  auto missing = manager().ensure(kId, std::nullopt, "9");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "No server binary found for headless session");
  EXPECT_EQ(manager().size(), 0U);
  EXPECT_EQ(table_->size(), 0U);
  EXPECT_FALSE(registry_->operation(kId).has_value());
  EXPECT_EQ(tests::read_file(root() / "server.properties"), before);

  // A running instance keeps its folder to itself.
  prepare();
  fixture_.register_running(*registry_, kId);
  auto running = manager().ensure(kId, std::nullopt, "");
  ASSERT_FALSE(running.has_value());
  EXPECT_EQ(running.error().kind, preview::GenerationError::Kind::conflict);
  EXPECT_TRUE(tests::recorded_args(root()).empty());
  // Clears the first reason for a conflict, so the next refusal can only come from the claimed
  // slot.
  registry_->unregister_process(kId);

  // An instance another generation holds.
  auto held = table_->claim(kId);
  ASSERT_TRUE(held.has_value());
  auto busy = manager().ensure(kId, std::nullopt, "");
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().kind, preview::GenerationError::Kind::conflict);
}

// Under the Docker driver a warm engine would run the container's jar on
// the host: ensure and a stream are refused before anything is claimed,
// copied or started, with or without a world.
TEST_F(WarmSessionTest, UnderTheDockerDriverNoEngineStarts) {
  // services_ points to const data, so a copy is changed and put in its place, before manager() is
  // first called.
  auto docker = std::make_shared<preview::PreviewServices>(*services_);
  docker->execution_driver = config::ExecutionDriverKind::docker;
  services_ = docker;
  prepare();
  const std::string refusal =
      "World generation needs a headless server, which runs only with the native execution driver; under the "
      "Docker driver the map shows the terrain the server has already generated.";
  // The world-less round runs first, because the region file added in the second round stays.
  for (const bool world : {false, true}) {
    SCOPED_TRACE(world ? "with a world" : "world-less");
    if (world) {
      std::filesystem::create_directories(root() / "world" / "region");
      std::filesystem::copy_file(std::filesystem::path(DRAVIK_FIXTURES_DIR) / "world/real/1.21.1/r.0.0.mca",
                                 root() / "world" / "region" / "r.0.0.mca");
    }
    auto ensured = manager().ensure(kId, std::nullopt, "5");
    ASSERT_FALSE(ensured.has_value());
    EXPECT_EQ(ensured.error().kind, preview::GenerationError::Kind::conflict);
    EXPECT_EQ(ensured.error().message, refusal);
    auto streamed = manager().stream_viewport(kId, "5", 0, 0, 15, 15);
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed.error().message, refusal);
    EXPECT_EQ(manager().size(), 0U);
    EXPECT_EQ(table_->size(), 0U);
    EXPECT_FALSE(registry_->operation(kId).has_value());
    EXPECT_TRUE(tests::recorded_args(root()).empty());
    // No seed folder was made, which an engine for an instance with a world would have used.
    EXPECT_FALSE(std::filesystem::exists(instance_dir() / ".cache"));
    EXPECT_EQ(tests::read_file(root() / "server.properties"), before_);
  }
}

}  // namespace
}  // namespace dravik::server::services::preview_session
