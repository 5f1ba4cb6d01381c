// Starting and stopping instances through the registry, with the fake game
// server as java.
#include "server/instance/instance_lifecycle.hpp"

#include <algorithm>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "server/instance/instance_deletion.hpp"
#include "server/instance/sleep_state.hpp"
#include "server/process/process_stop.hpp"
#include "tests/fixtures/loopback_listener.hpp"
#include "tests/fixtures/text_checks.hpp"
#include "tests/server/instance/registry_fixture.hpp"
#include "tests/server/log_capture.hpp"
#include "tests/server/process/process_fixture.hpp"

namespace dravik::server::instance {
namespace {

using namespace std::chrono_literals;
using tests::eventually;

// Two stored instances, a1 and b2, sit behind a registry and a lifecycle whose installer is a fake
// that a test can hold, fail or count. Tests act through lifecycle_ and check the outcome in
// registry_, in the console or in the record on disk.
class InstanceLifecycleTest : public ::testing::Test {
 protected:
  // The records are written before the registry is opened, so the opened registry already lists
  // both instances.
  void SetUp() override {
    for (const auto& [id, name] : {std::pair{"a1", "One"}, std::pair{"b2", "Two"}}) {
      // The port is picked at run time and kept in ports_, because prepare() must give the fake
      // server the same port that the record names.
      const auto port = tests::pick_free_port();
      ports_[id] = port;
      // The doubled braces are fmt's escape for literal ones. The stored reason "idle" gives later
      // tests something to see change: a start turns it into null, a manual stop into "manual".
      fixture_.write_record(id, fmt::format(R"({{"id": "{}", "name": "{}", "internalMcPort": {}, "externalMcPort": {},
                                               "javaArgs": "-Xmx1G", "lastShutdownReason": "idle"}})",
                                            id, name, port, id == std::string("a1") ? 25580 : 25581));
    }
    registry_ = fixture_.open();
    ASSERT_TRUE(registry_);
    // The installer and the gate are shared with the fixture, so a test that holds the installer
    // or closes the gate acts on the very objects the lifecycle uses.
    lifecycle_ = std::make_shared<InstanceLifecycle>(registry_, tests::fast_services(installer_),
                                                     gate_);
  }
  // Stops whatever a test left running, so that no game server outlives its test and its folder.
  void TearDown() override {
    // TearDown runs even after a failed assertion in SetUp. In that case neither the registry nor
    // the lifecycle may exist, and the loop below would dereference null.
    if (!lifecycle_) return;
    std::vector<std::shared_ptr<process::ProcessManager>> managers;
    // The managers are collected before the stop, because a stopped run leaves the registry and
    // could not be looked up afterwards.
    for (const auto& config : registry_->list_instances()) {
      if (auto manager = registry_->get_process(config.id)) managers.push_back(manager);
    }
    stop_all_instances(*lifecycle_);
    for (const auto& manager : managers) tests::expect_tasks_end(*manager);
  }

  std::filesystem::path server_dir(const std::string& id) const { return fixture_.instances() / id / "server"; }

  // Sets up the fake game in the instance's server folder; call it before the first start. `modes`
  // selects how the server misbehaves, and `eula = false` leaves the EULA unaccepted so that a
  // start is refused.
  void prepare(const std::string& id, tests::fake_server::Modes modes = {}, bool eula = true) {
    tests::FakeServerSetup setup;
    setup.port = ports_[id];
    setup.modes = std::move(modes);
    setup.write_eula = eula;
    tests::prepare_fake_server(server_dir(id), setup);
  }

  // Reads the record from disk and not through the registry, so a check on it proves that the
  // change was really saved.
  std::string record_text(const std::string& id) const {
    return tests::read_file(fixture_.instances() / id / "instance.json");
  }

  // A started server is not ready at once, so this polls, and it gives false if readiness does not
  // come within the wait.
  bool ready(const std::string& id) {
    return eventually([&] { return registry_->is_instance_ready(id); });
  }

  // Declared first and therefore destroyed last, after the registry and the lifecycle that work
  // inside its folders.
  tests::RegistryFixture fixture_;
  std::map<std::string, std::uint16_t> ports_;
  std::shared_ptr<tests::FakeInstaller> installer_ = std::make_shared<tests::FakeInstaller>();
  std::shared_ptr<runtime::ShutdownGate> gate_ = std::make_shared<runtime::ShutdownGate>();
  std::shared_ptr<InstanceManager> registry_;
  std::shared_ptr<InstanceLifecycle> lifecycle_;
};

TEST_F(InstanceLifecycleTest, StartThenStopRecordsTheRunAndTheReason) {
  tests::LogCapture logs;
  // b2 is used because a1 is the active instance after opening; only then does the check on the
  // active id show that the start changed it.
  prepare("b2");
  ASSERT_TRUE(lifecycle_->start_instance("b2"));
  ASSERT_TRUE(ready("b2"));
  EXPECT_TRUE(registry_->is_instance_running("b2"));
  EXPECT_EQ(registry_->active_instance_id(), "b2");
  EXPECT_TRUE(tests::contains(logs.lines(), "INFO dravik_server::instance: Instance 'Two' is now the active instance (started)"));
  EXPECT_TRUE(tests::contains(logs.lines(), fmt::format("INFO dravik_server::instance: Instance 'Two' started on internal port {}",
                                                 ports_["b2"])));
  // SetUp stored "idle" here, so null means that the start itself cleared the reason.
  EXPECT_TRUE(tests::contains(record_text("b2"), R"("lastShutdownReason": null)"));

  {
    auto player = tests::FakePlayer::join(ports_["b2"], "Steve", 5s);
    ASSERT_TRUE(player) << player.error().message;
    // The join reaches the registry some time after the player is connected, and players.json may
    // follow later still, so both are polled.
    ASSERT_TRUE(eventually([&] { return registry_->online_players("b2") == std::vector<std::string>{"Steve"}; }));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(fixture_.instances() / "b2" / "players.json"); }));
    EXPECT_TRUE(tests::contains(tests::read_file(fixture_.instances() / "b2" / "players.json"), "\"Steve\""));
  }

  // Registered only so that the checks after the stop can see it dropped.
  registry_->register_join_intent("b2");
  // The stop returns once the server has ended, which is why the checks below look at the state
  // directly without polling.
  lifecycle_->stop_instance("b2", std::string(kManualStopReason));
  EXPECT_FALSE(registry_->is_instance_running("b2"));
  EXPECT_EQ(registry_->get_process("b2"), nullptr);
  EXPECT_FALSE(registry_->has_pending_join_intent("b2"));
  EXPECT_EQ(registry_->status_detail("b2"), std::nullopt);
  EXPECT_TRUE(tests::contains(record_text("b2"), R"("lastShutdownReason": "manual")"));
  // The process entry is gone by now, yet the registry still knows the exit code and start time of
  // the run that ended.
  auto last = registry_->last_stop("b2");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->exit_code, 0);
  EXPECT_TRUE(last->started_at.has_value());
  auto console = registry_->get_or_create_console("b2");
  ASSERT_TRUE(console);
  EXPECT_TRUE(tests::has_line_containing(**console, "[wrapper] Minecraft server stopped (exit code 0)"));
  EXPECT_TRUE(registry_->online_players("b2").empty());

  // A restart records no reason, and its start clears the stored one.
  ASSERT_TRUE(lifecycle_->restart_instance("b2"));
  EXPECT_TRUE(tests::contains(record_text("b2"), R"("lastShutdownReason": null)"));
}

TEST_F(InstanceLifecycleTest, RefusesWithoutTheEulaAndLogsTheBootStartFailure) {
  tests::LogCapture logs;
  prepare("a1", {}, false);
  // The boot task is run directly on the test's thread. It hands no result back here, so the log
  // is where its failure has to show.
  autostart_instance_task(lifecycle_, "a1");
  EXPECT_TRUE(tests::contains(logs.lines(),
                       "ERROR dravik_server: Auto-start failed for instance a1: The Minecraft EULA has not been accepted "
                       "for instance 'One'. Accept it in the admin UI (Settings tab) first."));
  EXPECT_EQ(registry_->get_process("a1"), nullptr);
  // No installation was begun: the EULA is checked before the installer is asked for anything.
  EXPECT_EQ(installer_->installs(), 0);

  auto unknown = lifecycle_->start_instance("zz");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Instance not found: zz");
}

TEST_F(InstanceLifecycleTest, ConcurrentStartsLaunchOneServer) {
  prepare("a1");
  // Holding the installer keeps the first start unfinished, so the other two meet a start in
  // progress and not a finished one.
  installer_->hold();
  std::vector<std::expected<void, InstanceError>> results(3);
  std::vector<std::thread> starters;
  // Each thread writes its own element of a vector that was sized beforehand, so the references
  // stay valid and no lock is needed; the results are read after the joins.
  for (auto& result : results) starters.emplace_back([&] { result = lifecycle_->start_instance("a1"); });
  ASSERT_TRUE(installer_->wait_installs(1));
  // Gives the other two threads time to reach the lifecycle while the first is held. One that
  // comes later still is refused with the same sentence, because the server then runs.
  std::this_thread::sleep_for(100ms);
  installer_->release();
  for (auto& starter : starters) starter.join();

  int started = 0;
  for (const auto& result : results) {
    if (result) {
      ++started;
    } else {
      EXPECT_EQ(result.error().message, "Instance 'One' is already running");
    }
  }
  EXPECT_EQ(started, 1);
  EXPECT_EQ(installer_->installs(), 1);
  EXPECT_TRUE(registry_->is_instance_running("a1"));
}

TEST_F(InstanceLifecycleTest, AStartDuringAStopWaitsForIt) {
  tests::fake_server::Modes stubborn;
  // A server that ignores the stop command keeps the stop going until the forced kill, which
  // leaves a wide window for the second start.
  stubborn.ignore_stop = true;
  prepare("a1", stubborn);
  ASSERT_TRUE(lifecycle_->start_instance("a1"));
  ASSERT_TRUE(ready("a1"));
  // The pid is noted now, since the registry will hold another process once the second start has
  // gone through.
  const int first_pid = tests::pid_of(*registry_->get_process("a1"));

  std::thread stopper([&] { lifecycle_->stop_instance_without_reason("a1"); });
  // Without this wait the start could come before the stop and be refused as already running.
  ASSERT_TRUE(eventually([&] { return registry_->phase("a1") == InstancePhase::stopping; }));
  auto started = lifecycle_->start_instance("a1");
  stopper.join();

  ASSERT_TRUE(started) << started.error().message;
  EXPECT_TRUE(registry_->is_instance_running("a1"));
  // Signal 0 delivers nothing and only asks whether the process exists. An ended child that has
  // not been reaped still counts as existing, so this also requires that the first server was
  // reaped.
  EXPECT_NE(::kill(first_pid, 0), 0) << "the first server ended before the second launched";
  EXPECT_TRUE(tests::contains(record_text("a1"), R"("lastShutdownReason": null)"));
}

TEST_F(InstanceLifecycleTest, AnInstallationShowsWhileItRunsAndItsFailureStaysInTheConsole) {
  prepare("a1");
  installer_->report("Downloading the server");
  installer_->fail_with("The server download failed: could not reach piston-meta.mojang.com");
  // The failure is set in advance but takes effect only after the release, so the installing state
  // can be observed in between.
  installer_->hold();
  std::expected<void, InstanceError> started;
  std::thread starter([&] { started = lifecycle_->start_instance("a1"); });
  ASSERT_TRUE(installer_->wait_installs(1));
  // The test keeps its own pointer, so the manager can still be asked about its state after the
  // start has failed.
  auto manager = registry_->get_process("a1");
  ASSERT_NE(manager, nullptr);
  EXPECT_TRUE(eventually([&] { return manager->is_installing(); }));
  EXPECT_EQ(registry_->phase("a1"), InstancePhase::starting);
  installer_->release();
  starter.join();

  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "The server download failed: could not reach piston-meta.mojang.com");
  EXPECT_FALSE(manager->is_installing());
  // The console belongs to the instance and not to the run, so the progress line and the failure
  // can still be read after the start has ended.
  auto console = registry_->get_or_create_console("a1");
  ASSERT_TRUE(console);
  EXPECT_TRUE(tests::has_line_containing(**console, "[wrapper] Downloading the server"));
  EXPECT_TRUE(tests::has_line_containing(
      **console, "[wrapper] The server download failed: could not reach piston-meta.mojang.com"));
}

// Kept for the views of starts nobody waits for: a failed launch leaves its
// sentence, a refusal before the start begins leaves none, and the next
// start that begins drops it.
TEST_F(InstanceLifecycleTest, AFailedStartLeavesItsSentenceUntilTheNextStartBegins) {
  prepare("a1");
  prepare("b2", {}, false);
  installer_->fail_with("The server download failed: HTTP 404");
  ASSERT_FALSE(lifecycle_->start_instance("a1"));
  EXPECT_EQ(registry_->start_failure("a1"), "The server download failed: HTTP 404");
  ASSERT_FALSE(lifecycle_->start_instance("b2"));
  // The same installer failure is set for b2, but its start is refused earlier, so no sentence is
  // recorded.
  EXPECT_EQ(registry_->start_failure("b2"), std::nullopt) << "the EULA refusal came before any start";

  installer_->fail_with("");
  ASSERT_TRUE(lifecycle_->start_instance("a1"));
  EXPECT_EQ(registry_->start_failure("a1"), std::nullopt);
  // No instance has this id, so the registry drops the sentence instead of keeping an entry for
  // it.
  registry_->record_start_failure("gone", "never kept");
  EXPECT_EQ(registry_->start_failure("gone"), std::nullopt);
}

// A start that fails before the game runs is no run: nothing reads as a
// crash, the sentence stays, and java never ran. Another program holding the
// internal port refuses the start with the port's sentence.
TEST_F(InstanceLifecycleTest, AStartThatFailsBeforeTheGameRunsLeavesNoRunAndNoCrash) {
  const std::string download = "Failed to download the server: could not reach piston-data.mojang.com";
  // The expected sentence is built from the port that was picked for this run, so it cannot be a
  // fixed text.
  const std::string held = fmt::format(
      "Internal port {} of instance 'One' is in use by another program; free the port and start again.", ports_["a1"]);
  // `sentence` is expected twice: as the error returned to the caller and as the start failure
  // kept in the registry.
  struct Case {
    const char* name;
    bool hold_port;
    std::string installer_failure;
    std::string sentence;
  };
  const Case cases[] = {
      {"a failed download", false, download, download},
      {"the internal port held by another program", true, "", held},
  };
  prepare("a1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installer_->fail_with(c.installer_failure);
    // The listener lives for one pass of the loop. Its destruction frees the port, which the
    // successful start after the loop depends on.
    std::optional<tests::LoopbackListener> other_program;
    if (c.hold_port) other_program.emplace(ports_["a1"]);
    auto started = lifecycle_->start_instance("a1");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, InstanceError::Kind::Conflict);
    EXPECT_EQ(started.error().message, c.sentence);
    EXPECT_EQ(registry_->start_failure("a1"), c.sentence);
    // The phase has to return to stopped; a leftover starting mark would make the next start look
    // like a second one.
    EXPECT_EQ(registry_->phase("a1"), InstancePhase::stopped);
    EXPECT_EQ(registry_->run_info("a1"), std::nullopt) << "no run to read a crash from";
    EXPECT_EQ(registry_->get_process("a1"), nullptr);
    EXPECT_TRUE(tests::recorded_args(server_dir("a1")).empty()) << "java never ran";
  }
  // Once the port is free again the same instance starts.
  installer_->fail_with("");
  ASSERT_TRUE(lifecycle_->start_instance("a1"));
  EXPECT_TRUE(ready("a1"));
  EXPECT_EQ(registry_->start_failure("a1"), std::nullopt);
}

// The crash before a failed start stays the last run the crash analysis reads.
TEST_F(InstanceLifecycleTest, AStartThatFailsAfterACrashKeepsTheCrashedRun) {
  tests::fake_server::Modes modes;
  // The server ends by itself 100 ms after its launch, with no stop requested, which makes the run
  // count as crashed.
  modes.crash_after_ms = 100;
  prepare("a1", modes);
  ASSERT_TRUE(lifecycle_->start_instance("a1"));
  // This pointer is the reference for the check at the end, where the registry must still return
  // the same manager.
  const auto crashed = registry_->get_process("a1");
  ASSERT_NE(crashed, nullptr);
  ASSERT_TRUE(eventually([&] { return !crashed->is_running(); }));
  // The run's details are kept for a comparison of the whole value, so a changed exit code or
  // start time would show as well.
  const auto crash = registry_->run_info("a1");
  ASSERT_TRUE(crash && crash->crashed());
  ASSERT_EQ(crash->exit_code, 1);

  installer_->fail_with("Failed to download the server: HTTP 404");
  ASSERT_FALSE(lifecycle_->start_instance("a1"));
  EXPECT_EQ(registry_->start_failure("a1"), "Failed to download the server: HTTP 404");
  // Had there been no earlier run, the registry would hold no process after a failed start; here
  // the crashed one stays in place.
  EXPECT_EQ(registry_->get_process("a1"), crashed);
  EXPECT_EQ(registry_->run_info("a1"), crash);
}

TEST_F(InstanceLifecycleTest, ADeleteDuringAStartLeavesNoServer) {
  prepare("a1");
  // The start stops inside its installation, before the game is launched, so the delete meets a
  // run that is registered but has no server yet.
  installer_->hold();
  std::expected<void, InstanceError> started;
  std::thread starter([&] { started = lifecycle_->start_instance("a1"); });
  ASSERT_TRUE(installer_->wait_installs(1));
  auto manager = registry_->get_process("a1");
  ASSERT_NE(manager, nullptr);

  std::expected<void, InstanceError> deleted;
  // The delete gets a thread of its own because it may have to wait for the start, which cannot go
  // on until the installer is released below.
  std::thread deleter([&] { deleted = delete_instance(*registry_, "a1"); });
  // The installer is released only once the cancellation is visible. Released earlier, the start
  // could launch the game before the delete had cancelled it. The flag is read under the mutex
  // that guards the run's state.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(manager->state()->mutex);
    return manager->state()->state.start_cancelled;
  }));
  installer_->release();
  starter.join();
  deleter.join();

  EXPECT_TRUE(deleted);
  ASSERT_FALSE(started);
  // The registry has dropped the run, but the test's pointer still lets it confirm that no server
  // was left behind.
  EXPECT_FALSE(manager->is_running());
  EXPECT_FALSE(std::filesystem::exists(fixture_.instances() / "a1"));
  EXPECT_EQ(registry_->get_process("a1"), nullptr);
}

// The game writes its settings by the absolute path it started in as it
// stops: the delete stops it while its folder keeps that path, so what it
// writes goes with the folder, and nothing of the instance is left under any
// name; the instance shows as being deleted while it stops.
TEST_F(InstanceLifecycleTest, ADeleteLeavesNothingOfWhatTheServerWritesAsItStops) {
  tests::fake_server::Modes modes;
  // The fake server writes this file when it is told to stop, which is the moment when a folder
  // renamed too early would be created anew under its old name.
  modes.stop_writes = "config/loader.toml";
  prepare("a1", modes);
  ASSERT_TRUE(lifecycle_->start_instance("a1"));
  ASSERT_TRUE(ready("a1"));
  const auto manager = registry_->get_process("a1");
  bool seen_deleting = false;
  // The watcher looks every millisecond while the server runs and ends with it. The flag it sets
  // is read after the join, so it needs no lock.
  std::thread watcher([&] {
    while (manager->is_running()) {
      // Both must hold in the same look: the delete has marked the instance, and the instance is
      // still listed.
      if (registry_->operation("a1") == OperationKind::deletion && registry_->get_instance("a1")) seen_deleting = true;
      std::this_thread::sleep_for(1ms);
    }
  });
  auto deleted = delete_instance(*registry_, "a1");
  watcher.join();
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_TRUE(seen_deleting);
  EXPECT_FALSE(manager->is_running());
  std::vector<std::string> left;
  // The whole instances folder is listed, so a remainder under a temporary name would be found as
  // well as one under a1.
  for (const auto& entry : std::filesystem::directory_iterator(fixture_.instances())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"b2"});
}

TEST_F(InstanceLifecycleTest, AClosedGateRefusesStarts) {
  prepare("a1");
  gate_->close();
  auto started = lifecycle_->start_instance("a1");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, InstanceError::Kind::Conflict);
  // The gate is checked before the installer is called, so a start refused during shutdown
  // downloads nothing.
  EXPECT_EQ(installer_->installs(), 0);
}

// Every kind of operation mark keeps starts, stops, restarts and deletes of
// another caller away, each with the sentence naming the operation; once the
// mark is released they go through.
TEST_F(InstanceLifecycleTest, AnOperationMarkRefusesOtherCallersUntilReleased) {
  using enum OperationKind;
  enum class Action { start, stop, restart, remove };
  struct Case {
    OperationKind kind;
    Action action;
    std::string refusal;
  };
  // A clone has sentences of its own for start and delete; its stop and restart, and all actions
  // under a backup or restore, get the general "busy" sentence.
  const Case cases[] = {
      {clone, Action::start, "Instance 'One' is being cloned; start it once the copy has finished."},
      {clone, Action::stop, "Instance 'One' is busy: clone in progress"},
      {clone, Action::restart, "Instance 'One' is busy: clone in progress"},
      {clone, Action::remove, "Instance 'One' is being cloned; delete it once the copy has finished."},
      {backup, Action::start, "Instance 'One' is busy: backup in progress"},
      {backup, Action::stop, "Instance 'One' is busy: backup in progress"},
      {backup, Action::restart, "Instance 'One' is busy: backup in progress"},
      {backup, Action::remove, "Instance 'One' is busy: backup in progress"},
      {restore, Action::start, "Instance 'One' is busy: restore in progress"},
      {restore, Action::stop, "Instance 'One' is busy: restore in progress"},
      {restore, Action::restart, "Instance 'One' is busy: restore in progress"},
      {restore, Action::remove, "Instance 'One' is busy: restore in progress"},
  };
  auto act = [&](Action action) -> std::expected<void, InstanceError> {
    switch (action) {
      case Action::start:
        return lifecycle_->start_instance("a1");
      case Action::stop:
        return lifecycle_->stop_instance("a1", std::string(kManualStopReason));
      case Action::restart:
        return lifecycle_->restart_instance("a1");
      case Action::remove:
        return delete_instance(*registry_, "a1");
    }
    // The switch returns for all four actions; this line only gives the function a value on the
    // path behind it.
    return {};
  };
  prepare("a1");
  // The record still holds "idle" from SetUp, so a refused stop that wrote "manual" anyway would
  // make the comparison in the loop fail.
  const auto record = record_text("a1");
  for (const auto& [kind, action, refusal] : cases) {
    SCOPED_TRACE(refusal);
    // The mark is released when it goes out of scope at the end of the pass, which lets the next
    // case place its own on the same instance.
    auto mark = registry_->mark_operation("a1", kind);
    ASSERT_TRUE(mark);
    auto refused = act(action);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, InstanceError::Kind::Conflict);
    EXPECT_EQ(refused.error().message, refusal);
    EXPECT_EQ(registry_->phase("a1"), InstancePhase::stopped);
    EXPECT_EQ(record_text("a1"), record) << "a refused stop records no reason";
  }
  EXPECT_EQ(installer_->installs(), 0);

  {
    // Taken and dropped within this block: the three calls that follow succeed only if leaving the
    // scope released the mark.
    auto mark = registry_->mark_operation("a1", OperationKind::backup);
    ASSERT_TRUE(mark);
  }
  ASSERT_TRUE(lifecycle_->start_instance("a1"));
  ASSERT_TRUE(lifecycle_->stop_instance("a1", std::string(kManualStopReason)));
  ASSERT_TRUE(delete_instance(*registry_, "a1"));
}

// A backup stops and starts its server under its own mark; the active
// instance stays as it was and everyone else is still refused meanwhile.
TEST_F(InstanceLifecycleTest, TheHolderStartsAndStopsUnderItsOwnMark) {
  prepare("b2");
  ASSERT_EQ(registry_->active_instance_id(), "a1");
  auto mark = registry_->mark_operation("b2", OperationKind::backup);
  ASSERT_TRUE(mark);
  // Passing the mark is what identifies the caller as its holder. The options keep a pointer to
  // it, so `mark` must outlive the calls that use them.
  const StartOptions own{.under_mark = &*mark, .make_active = false};
  ASSERT_TRUE(lifecycle_->start_instance("b2", own));
  ASSERT_TRUE(ready("b2"));
  EXPECT_EQ(registry_->active_instance_id(), "a1");
  EXPECT_TRUE(tests::contains(record_text("b2"), R"("lastShutdownReason": null)"));

  // The same thread holds the mark, but this call does not pass it, so it is refused like a
  // stranger's.
  auto other = lifecycle_->stop_instance_without_reason("b2");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "Instance 'Two' is busy: backup in progress");
  EXPECT_TRUE(registry_->is_instance_running("b2"));

  ASSERT_TRUE(lifecycle_->stop_instance_without_reason("b2", &*mark));
  EXPECT_FALSE(registry_->is_instance_running("b2"));
  // The server was stopped just above, so this restart only starts. It takes no option to leave
  // the active instance alone, hence b2 becomes active.
  ASSERT_TRUE(lifecycle_->restart_instance("b2", &*mark));
  EXPECT_TRUE(registry_->is_instance_running("b2"));
  EXPECT_EQ(registry_->active_instance_id(), "b2") << "a restart makes it active";
}

// The orderly shutdown stops a server whatever mark is held on it.
TEST_F(InstanceLifecycleTest, StopAllStopsAMarkedServer) {
  prepare("b2");
  ASSERT_TRUE(lifecycle_->start_instance("b2"));
  // The mark is placed after the start, because a start that does not pass the mark would be
  // refused.
  auto mark = registry_->mark_operation("b2", OperationKind::backup);
  ASSERT_TRUE(mark);
  stop_all_instances(*lifecycle_);
  EXPECT_FALSE(registry_->is_instance_running("b2"));
}

TEST_F(InstanceLifecycleTest, AStopWithAReasonOfAnIdleInstanceOnlyRecordsIt) {
  // No server was prepared or started, so the record is the one thing this stop can change; the
  // checks below find no last stop and no status detail.
  lifecycle_->stop_instance("a1", std::string("idle"));
  EXPECT_TRUE(tests::contains(record_text("a1"), R"("lastShutdownReason": "idle")"));
  EXPECT_TRUE(is_instance_sleeping(*registry_, "a1"));
  // The starting mark is set by hand, without a start, and must be cleared again by hand for the
  // instance to count as stopped.
  ASSERT_TRUE(registry_->try_mark_starting("a1"));
  EXPECT_FALSE(is_instance_sleeping(*registry_, "a1")) << "a starting instance is not asleep";
  registry_->clear_starting("a1");
  EXPECT_EQ(registry_->last_stop("a1"), std::nullopt);
  EXPECT_EQ(registry_->status_detail("a1"), std::nullopt);
  lifecycle_->stop_instance("zz", std::string("manual"));  // no record: nothing to do
}

// A driver that is never asked anything: only its presence matters here.
class IdleDriver final : public process::ExecutionDriver {
 public:
  // All methods report success and none reports a running container, so the driver could not
  // disturb the test even if it were called.
  std::expected<void, std::string> start(const process::ContainerSpec&) override { return {}; }
  std::expected<void, std::string> stop(const std::string&, std::uint32_t) override { return {}; }
  std::expected<void, std::string> kill(const std::string&) override { return {}; }
  std::expected<bool, std::string> is_running(const std::string&) override { return false; }
  std::expected<void, std::string> attach(const std::string&, std::string_view) override { return {}; }
  std::expected<void, std::string> logs(const std::string&, process::ContainerLogSink) override { return {}; }
  std::expected<std::optional<process::ContainerInspection>, std::string> inspect(const std::string&) override {
    return std::nullopt;
  }
};

TEST_F(InstanceLifecycleTest, UnderAnExecutionDriverEveryStoppedInstanceSleeps) {
  // Replaces the "idle" from SetUp, which would count as sleeping without a driver and hide the
  // difference the driver makes.
  lifecycle_->stop_instance("a1", std::string("manual"));
  EXPECT_FALSE(is_instance_sleeping(*registry_, "a1")) << "natively, only an idle stop sleeps";
  registry_->attach_execution_driver(std::make_shared<IdleDriver>());
  EXPECT_TRUE(is_instance_sleeping(*registry_, "a1"));
  EXPECT_TRUE(is_instance_sleeping(*registry_, "gone")) << "without a record the driver decides";
  // The starting state outranks the driver's rule, just as it outranks an idle stop without a
  // driver.
  ASSERT_TRUE(registry_->try_mark_starting("a1"));
  EXPECT_FALSE(is_instance_sleeping(*registry_, "a1"));
  registry_->clear_starting("a1");
}

// Shutdown: every server is stopped at the same time, none waits for another.
TEST_F(InstanceLifecycleTest, StopAllStopsEveryServerInParallel) {
  using Clock = std::chrono::steady_clock;
  // A default time point marks a line that was not seen; the checks at the end compare `ended`
  // with it.
  struct Moments {
    Clock::time_point began{};
    Clock::time_point ended{};
  };
  tests::fake_server::Modes stubborn;
  stubborn.ignore_stop = true;  // each stop then lasts until the forced kill
  std::map<std::string, Moments> moments;
  std::vector<std::thread> watchers;
  for (const char* id : {"a1", "b2"}) {
    prepare(id, stubborn);
    ASSERT_TRUE(lifecycle_->start_instance(id));
    ASSERT_TRUE(ready(id));
    // The subscription is made before the stop, so the lines that mark its beginning and end
    // cannot be missed.
    auto subscriber = std::shared_ptr<process::LineSubscriber>((*registry_->get_or_create_console(id))->subscribe());
    // The reference into the map stays valid when the second instance is added, because inserting
    // into a std::map does not move its elements.
    watchers.emplace_back([subscriber, &moment = moments[id]] {
      // The deadline ends the watcher even if the expected line does not come, so the join below
      // cannot hang and the missing time is reported as a failure.
      const auto deadline = Clock::now() + 20s;
      while (Clock::now() < deadline) {
        auto received = subscriber->receive_until(deadline);
        auto* line = std::get_if<std::string>(&received);
        if (!line) continue;
        if (*line == "[wrapper] Stopping Minecraft server...") moment.began = Clock::now();
        if (line->starts_with("[wrapper] Minecraft server stopped")) {
          moment.ended = Clock::now();
          return;
        }
      }
    });
  }
  // Taken after the starts, which have already cleared the reason, so any difference later comes
  // from the shutdown.
  const auto before = record_text("a1");

  stop_all_instances(*lifecycle_);
  for (auto& watcher : watchers) watcher.join();

  for (const char* id : {"a1", "b2"}) {
    EXPECT_FALSE(registry_->is_instance_running(id)) << id;
    EXPECT_NE(moments[id].ended, Clock::time_point{}) << id;
  }
  EXPECT_EQ(record_text("a1"), before) << "the shutdown records no reason";
  // The stops overlap if the later beginning precedes the earlier end. With a1 from 0 to 2 s and
  // b2 from 0.1 to 2.1 s, 0.1 < 2 holds; one after the other, b2 would begin at 2 s or later and
  // the check would fail.
  EXPECT_LT(std::max(moments["a1"].began, moments["b2"].began), std::min(moments["a1"].ended, moments["b2"].ended))
      << "one stop waited for the other";
}

TEST_F(InstanceLifecycleTest, AStopBeforeTheRunIsRegisteredCancelsTheStart) {
  prepare("a1");
  // The optional tells a hook that did not run from a stop that ran and failed.
  std::optional<std::expected<void, InstanceError>> stopped;
  // The hook calls the stop from inside the start, so the stop falls in the gap before
  // registration on every run and does not depend on thread timing.
  lifecycle_->set_before_register_hook(
      [&](const std::string& id) { stopped = lifecycle_->stop_instance(id, std::string(kManualStopReason)); });
  auto started = lifecycle_->start_instance("a1");
  ASSERT_TRUE(stopped);
  // The stop succeeds although there is no process to end: cancelling the pending start is enough.
  EXPECT_TRUE(*stopped);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, process::kStartCancelled);
  EXPECT_EQ(registry_->phase("a1"), InstancePhase::stopped);
  EXPECT_EQ(registry_->get_process("a1"), nullptr);
  EXPECT_TRUE(tests::recorded_args(server_dir("a1")).empty()) << "java never ran";

  // The cancellation belonged to that start alone.
  lifecycle_->set_before_register_hook({});
  ASSERT_TRUE(lifecycle_->start_instance("a1"));
  EXPECT_TRUE(ready("a1"));
}

// Java's loader gives up on such a file and the game binds its default port
// on every interface: nothing starts.
TEST_F(InstanceLifecycleTest, AServerPropertiesFileJavaCouldNotLoadStartsNothing) {
  prepare("a1");
  const std::string text = "motd=A\nlevel-name=w\\u00rld\n";
  // Written after prepare(), so that this text is what the start finds in the server folder.
  fixture_.dir().write("instances/a1/server/server.properties", text);
  auto started = lifecycle_->start_instance("a1");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message,
            "server.properties line 2 holds a malformed \\uXXXX escape, so the game could not read the file; fix or "
            "remove that line and start again.");
  EXPECT_EQ(registry_->phase("a1"), InstancePhase::stopped);
  EXPECT_TRUE(tests::recorded_args(server_dir("a1")).empty()) << "java never ran";
  // The refused start must leave the operator's file exactly as it was, neither repaired nor
  // rewritten.
  EXPECT_EQ(tests::read_file(server_dir("a1") / "server.properties"), text);
}

// SIGTERM as the forced kill of a server that ignores both "stop" and SIGTERM:
// a child that outlives its kill.
TEST_F(InstanceLifecycleTest, AServerThatOutlivesItsKillIsReportedAndKeepsItsInstance) {
  process::ProcessServices services = tests::fast_services(installer_);
  // Both waits run out in this test, for the stop and again for the kill, and they do so for each
  // of the three refused calls; ten polls keep them short.
  services.timings.stop_poll_count = 10;
  services.timings.kill_poll_count = 10;
  services.kill_signal = SIGTERM;
  // Replaces the fixture's lifecycle before anything has started, on the same registry and gate,
  // so TearDown uses these settings too.
  lifecycle_ = std::make_shared<InstanceLifecycle>(registry_, services, gate_);
  tests::fake_server::Modes modes;
  modes.ignore_stop = true;
  modes.ignore_sigterm = true;
  prepare("a1", modes);
  ASSERT_TRUE(lifecycle_->start_instance("a1"));
  ASSERT_TRUE(ready("a1"));
  const auto manager = registry_->get_process("a1");
  ASSERT_TRUE(manager);
  int pid = -1;
  {
    // The pid belongs to the run's state, which other threads change, so it is read under the
    // state's mutex.
    std::lock_guard lock(manager->state()->mutex);
    pid = manager->state()->state.pid;
  }
  const std::string message = fmt::format("The server process {} is still running after a forced kill.", pid);

  auto stopped = lifecycle_->stop_instance("a1", std::string(kManualStopReason));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, InstanceError::Kind::Io);
  EXPECT_EQ(stopped.error().message, message);
  // A failed stop must not forget the server: it stays registered and counts as running, so it can
  // be stopped again later.
  EXPECT_EQ(registry_->phase("a1"), InstancePhase::running);
  EXPECT_EQ(registry_->get_process("a1"), manager);

  // A restart has to end the old server first. As that fails, no second one is launched beside it,
  // and the stop's sentence is passed on.
  auto restarted = lifecycle_->restart_instance("a1");
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().message, message);

  const auto record = registry_->get_instance("a1");
  auto deleted = delete_instance(*registry_, "a1");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message, message);
  EXPECT_EQ(registry_->get_instance("a1"), record);
  EXPECT_EQ(registry_->get_process("a1"), manager);
  EXPECT_TRUE(std::filesystem::exists(server_dir("a1") / "server.jar"));

  ::kill(pid, SIGKILL);
  // SIGKILL cannot be ignored, so the server now ends, but the manager notices it a moment later.
  ASSERT_TRUE(eventually([&] { return !manager->is_running(); }));
  // The same stop that failed before now succeeds, since the process is gone, and brings the
  // instance back to stopped.
  EXPECT_TRUE(lifecycle_->stop_instance("a1", std::string(kManualStopReason)));
  EXPECT_EQ(registry_->phase("a1"), InstancePhase::stopped);
}

}  // namespace
}  // namespace dravik::server::instance
