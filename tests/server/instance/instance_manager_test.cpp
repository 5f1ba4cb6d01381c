/*
 * Checks how one InstanceManager answers questions about instances and arbitrates between starts,
 * stops, joins, idle shutdown and long operations. Most tests share a fixture that writes two
 * records, opens a manager over them, and lets a test register a running process or move a
 * hand-driven clock. The answers combine stored config, the registered process's state, its
 * console's player tracker and marks set through the manager, so a test arranges those sources and
 * then asks. Operation marks are held by objects whose release, reassignment or destruction frees
 * the instance, which makes their scope part of the test. The last test covers launch settings
 * derived from a config and needs no registry.
 */
#include "server/instance/instance_manager.hpp"

#include <gtest/gtest.h>

#include "tests/server/instance/registry_fixture.hpp"

namespace dravik::server::instance {
namespace {

using namespace std::chrono_literals;

class InstanceQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both records are on disk before open(), and the tests rely on their differences: alpha has a
    // five-minute idle limit (300 s), while beta leaves the idle fields out.
    fixture_.write_record("alpha", R"({"id": "alpha", "name": "Alpha", "internalMcPort": 25700,
        "externalMcPort": 25570, "idleShutdownEnabled": true, "idleShutdownMinutes": 5})");
    fixture_.write_record("beta", R"({"id": "beta", "name": "Beta", "internalMcPort": 25701, "externalMcPort": 25571})");
    manager_ = fixture_.open();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can dereference
    // manager_ without checking it again.
    ASSERT_TRUE(manager_);
  }

  // Running, ready and empty: the state in which the idle countdown runs.
  void make_idle_candidate() {
    // Readiness is set on the process's own console, which is also the console the manager
    // consults for this instance.
    auto process = fixture_.register_running(*manager_, "alpha");
    process->console()->players().mark_ready();
  }

  // Changes the limit through the open manager, so the next countdown query has to see it without
  // a reopen. The ASSERT here returns only from this helper; the calling test would carry on after
  // a failure.
  void set_idle_minutes(std::uint32_t minutes) {
    ASSERT_TRUE(manager_->modify_instance("alpha", [&](InstanceConfig& config) -> std::expected<void, InstanceError> {
      config.idle_shutdown_minutes = minutes;
      return {};
    }));
  }

  // Members are destroyed in reverse order, so manager_ drops its reference before the fixture
  // that supplied its records and clock goes away.
  tests::RegistryFixture fixture_;
  std::shared_ptr<InstanceManager> manager_;
};

TEST_F(InstanceQueriesTest, LookupsReturnCopiesOrNotFound) {
  auto alpha = manager_->get_instance("alpha");
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->name, "Alpha");
  auto missing = manager_->get_instance("gamma");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, InstanceError::Kind::NotFound);
  EXPECT_EQ(missing.error().message, "Instance not found: gamma");

  EXPECT_EQ(manager_->find_instance_by_internal_port(25701)->id, "beta");
  EXPECT_EQ(manager_->find_instance_by_external_port(25570)->id, "alpha");
  // Each lookup searches one kind of port only: 25701 is beta's internal port, so the external
  // lookup must not find it.
  EXPECT_EQ(manager_->find_instance_by_external_port(25701), std::nullopt);
  EXPECT_EQ(manager_->find_instance_by_internal_port(25565), std::nullopt);
}

TEST_F(InstanceQueriesTest, ConsoleIsMadeOnceAndOnlyForKnownInstances) {
  auto first = manager_->get_or_create_console("alpha");
  auto second = manager_->get_or_create_console("alpha");
  ASSERT_TRUE(first && second);
  // The same console object must come back, because player state lives in it and a second one
  // would start with a separate tracker.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ((*first)->players().players_file(), fixture_.instances() / "alpha" / "players.json");
  auto missing = manager_->get_or_create_console("gamma");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Instance 'gamma' not found");
  // A refused request must leave no directory behind for the unknown id.
  EXPECT_FALSE(std::filesystem::exists(fixture_.instances() / "gamma"));
}

TEST_F(InstanceQueriesTest, RunStateComesFromTheRegisteredProcessAndTracker) {
  EXPECT_FALSE(manager_->is_instance_running("alpha"));
  EXPECT_EQ(manager_->get_process("alpha"), nullptr);
  auto process = fixture_.register_running(*manager_, "alpha");
  EXPECT_TRUE(manager_->is_instance_running("alpha"));
  EXPECT_EQ(manager_->get_process("alpha"), process);
  EXPECT_EQ(manager_->phase("alpha"), InstancePhase::running);
  // With a process registered, the manager hands out that process's console, so both sides see the
  // same players.
  EXPECT_EQ(*manager_->get_or_create_console("alpha"), process->console());

  process->console()->players().mark_ready();
  process->console()->players().player_joined("Steve");
  EXPECT_TRUE(manager_->is_instance_ready("alpha"));
  EXPECT_EQ(manager_->online_players("alpha"), std::vector<std::string>{"Steve"});
  {
    // The running flag is guarded by the state's mutex. The inner block ends the lock before the
    // manager is queried again.
    std::lock_guard lock(process->state()->mutex);
    process->state()->state.running = false;
  }
  EXPECT_TRUE(manager_->online_players("alpha").empty());  // the tracker still lists Steve

  // Unregistering hands back the removed process, and readiness is lost with it even though the
  // tracker was marked ready.
  EXPECT_EQ(manager_->unregister_process("alpha"), process);
  EXPECT_FALSE(manager_->is_instance_ready("alpha"));
  EXPECT_EQ(manager_->last_activity("alpha"), std::nullopt);
}

// A new registration restarts the window instead of keeping the first deadline. With registrations
// at 0 s and 200 s, the intent still stands at 499 s and is gone at 500 s, so the exact 300 s mark
// already counts as expired.
TEST_F(InstanceQueriesTest, JoinIntentLastsThreeHundredSecondsFromTheLatestRegistration) {
  EXPECT_FALSE(manager_->has_pending_join_intent("alpha"));
  manager_->register_join_intent("alpha");
  fixture_.clock().advance(200s);
  EXPECT_TRUE(manager_->has_pending_join_intent("alpha"));
  manager_->register_join_intent("alpha");
  fixture_.clock().advance(299s);
  EXPECT_TRUE(manager_->has_pending_join_intent("alpha"));  // 499 s after the first
  fixture_.clock().advance(1s);
  EXPECT_FALSE(manager_->has_pending_join_intent("alpha"));

  manager_->register_join_intent("beta");
  manager_->clear_join_intent("beta");
  EXPECT_FALSE(manager_->has_pending_join_intent("beta"));
}

// Registering a process leaves last activity empty; the join intent is what stamps it, using the
// fixture's clock rather than real time.
TEST_F(InstanceQueriesTest, JoinIntentTouchesActivity) {
  auto process = fixture_.register_running(*manager_, "alpha");
  EXPECT_EQ(manager_->last_activity("alpha"), std::nullopt);
  manager_->register_join_intent("alpha");
  EXPECT_EQ(manager_->last_activity("alpha"), fixture_.clock().now());
}

TEST_F(InstanceQueriesTest, IdleCountdownOnlyRunsWhenEveryConditionHolds) {
  EXPECT_EQ(manager_->idle_remaining_seconds("alpha"), std::nullopt);  // not running
  make_idle_candidate();
  // Elapsed time is cut to whole seconds before the subtraction: 200.9 s becomes 200, leaving 100.
  // Cutting the remainder instead would turn 99.1 into 99.
  fixture_.clock().advance(std::chrono::milliseconds(200'900));
  EXPECT_EQ(manager_->idle_remaining_seconds("alpha"), 100u);  // 300 - 200 (fraction dropped)

  manager_->register_join_intent("alpha");
  EXPECT_EQ(manager_->idle_remaining_seconds("alpha"), std::nullopt);
  manager_->clear_join_intent("alpha");
  // Clearing the intent lifts the block but does not restore the old activity time. The clock has
  // not moved since the registration, so the full 300 s are left rather than 100.
  EXPECT_EQ(manager_->idle_remaining_seconds("alpha"), 300u);  // the intent touched activity

  // A stop in progress suspends the countdown and exposes its reason as the status detail; ending
  // the stop removes both, even without a LastStop to record.
  manager_->begin_stopping("alpha", "idle");
  EXPECT_EQ(manager_->status_detail("alpha"), "idle");
  EXPECT_EQ(manager_->idle_remaining_seconds("alpha"), std::nullopt);
  manager_->end_stopping("alpha", std::nullopt);
  EXPECT_EQ(manager_->status_detail("alpha"), std::nullopt);

  manager_->get_process("alpha")->console()->players().player_joined("Alex");
  EXPECT_EQ(manager_->idle_remaining_seconds("alpha"), std::nullopt);
  manager_->get_process("alpha")->console()->players().player_left("Alex");
  // The clock has stood still since the intent was registered, so the full limit is available
  // again once the last player leaves.
  EXPECT_EQ(manager_->idle_remaining_seconds("alpha"), 300u);
  fixture_.clock().advance(1h);
  // An hour is far beyond the 300 s limit. The unsigned result stops at zero instead of wrapping
  // round to a huge number.
  EXPECT_EQ(manager_->idle_remaining_seconds("alpha"), 0u);

  EXPECT_EQ(manager_->idle_remaining_seconds("beta"), std::nullopt);   // disabled
  EXPECT_EQ(manager_->idle_remaining_seconds("gamma"), std::nullopt);  // unknown
}

TEST_F(InstanceQueriesTest, IdleLimitIsClampedToOneHour) {
  make_idle_candidate();
  // Pairs of configured minutes and expected seconds. The limit is held between 1 and 60 minutes,
  // so 0 counts as 1 (60 s) and 90 counts as 60 (3600 s).
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {{0, 60}, {1, 60}, {60, 3600}, {90, 3600}};
  for (const auto& [minutes, seconds] : cases) {
    set_idle_minutes(minutes);
    // Fresh activity makes the elapsed time zero, so the remaining time equals the clamped limit
    // itself.
    manager_->touch_activity("alpha");
    EXPECT_EQ(manager_->idle_remaining_seconds("alpha"), seconds) << minutes;
  }
}

TEST_F(InstanceQueriesTest, NotReadyServerHasNoCountdown) {
  fixture_.register_running(*manager_, "alpha");
  // Activity is touched so that the missing ready mark is the one condition that holds the
  // countdown back.
  manager_->touch_activity("alpha");
  EXPECT_EQ(manager_->idle_remaining_seconds("alpha"), std::nullopt);
}

TEST_F(InstanceQueriesTest, StartingMarkExcludesOverlappingStartsAndClones) {
  EXPECT_TRUE(manager_->try_mark_starting("alpha"));
  // The call tests and sets in one step, so the false result tells a second caller that a start is
  // already under way.
  EXPECT_FALSE(manager_->try_mark_starting("alpha"));
  EXPECT_EQ(manager_->phase("alpha"), InstancePhase::starting);
  auto mark = manager_->mark_operation("alpha", OperationKind::clone);
  ASSERT_FALSE(mark);
  EXPECT_EQ(mark.error().message, "Cannot clone instance 'Alpha' while it is starting. Please stop it first.");
  manager_->clear_starting("alpha");

  auto source = manager_->mark_operation("alpha", OperationKind::clone);
  ASSERT_TRUE(source);
  // The exclusion works in both directions: a held clone mark blocks a start just as a start
  // blocks a clone.
  EXPECT_FALSE(manager_->try_mark_starting("alpha"));
  *source = OperationMark{};
  // Overwriting the held mark with an empty one released it, so the start can now go ahead.
  EXPECT_TRUE(manager_->try_mark_starting("alpha"));
}

// Which second mark is refused while a first one is held, and with what.
TEST_F(InstanceQueriesTest, OperationMarksShareOnlyBetweenClones) {
  using enum OperationKind;
  // An empty refusal means the second mark must be granted.
  struct Case {
    OperationKind held;
    OperationKind asked;
    std::optional<std::string> refusal;
  };
  // Covers the nine ordered pairs of the three kinds. The message names the operation already
  // held, not the one asked for, and clone after clone is the one pair that passes.
  const Case cases[] = {
      {clone, clone, std::nullopt},
      {clone, backup, "Instance 'Alpha' is busy: clone in progress"},
      {clone, restore, "Instance 'Alpha' is busy: clone in progress"},
      {backup, clone, "Instance 'Alpha' is busy: backup in progress"},
      {backup, backup, "Instance 'Alpha' is busy: backup in progress"},
      {backup, restore, "Instance 'Alpha' is busy: backup in progress"},
      {restore, clone, "Instance 'Alpha' is busy: restore in progress"},
      {restore, backup, "Instance 'Alpha' is busy: restore in progress"},
      {restore, restore, "Instance 'Alpha' is busy: restore in progress"},
  };
  for (const auto& [held, asked, refusal] : cases) {
    SCOPED_TRACE(std::string(operation_name(held)) + " then " + std::string(operation_name(asked)));
    // Both marks are local to the loop body, so they are released at the end of each round and the
    // next row starts with alpha free.
    auto first = manager_->mark_operation("alpha", held);
    ASSERT_TRUE(first);
    auto second = manager_->mark_operation("alpha", asked);
    if (refusal) {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().kind, InstanceError::Kind::Conflict);
      EXPECT_EQ(second.error().message, *refusal);
    } else {
      ASSERT_TRUE(second);
    }
    // Marks belong to one instance; holding alpha leaves beta free.
    EXPECT_EQ(manager_->operation("beta"), std::nullopt);
  }
  EXPECT_EQ(manager_->operation("alpha"), std::nullopt);
  EXPECT_EQ(manager_->mark_operation("gamma", OperationKind::backup).error().kind, InstanceError::Kind::NotFound);
}

TEST_F(InstanceQueriesTest, SharedMarkLastsUntilTheLastCloneReleasesIt) {
  auto first = manager_->mark_operation("alpha", OperationKind::clone);
  auto second = manager_->mark_operation("alpha", OperationKind::clone);
  ASSERT_TRUE(first && second);
  // Two clones share the mark, so releasing one must not free the instance while the other still
  // copies from it.
  first->release();
  EXPECT_FALSE(first->held());
  EXPECT_EQ(manager_->operation("alpha"), OperationKind::clone);
  EXPECT_FALSE(manager_->mark_operation("alpha", OperationKind::backup));
  // Moving transfers the hold without adding or dropping one. Overwriting the moved-to mark then
  // ends the last hold, although the moved-from object still exists.
  OperationMark moved = std::move(*second);
  EXPECT_EQ(manager_->operation("alpha"), OperationKind::clone);
  moved = OperationMark{};
  EXPECT_EQ(manager_->operation("alpha"), std::nullopt);
  EXPECT_TRUE(manager_->mark_operation("alpha", OperationKind::backup));
}

// A running server is no obstacle to a backup mark, whereas a clone mark is refused while the
// instance is starting.
TEST_F(InstanceQueriesTest, ExclusiveMarksTolerateAServerInAnyPhase) {
  fixture_.register_running(*manager_, "alpha");
  auto backup = manager_->mark_operation("alpha", OperationKind::backup);
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->kind(), OperationKind::backup);
  EXPECT_EQ(backup->instance_id(), "alpha");
}

TEST_F(InstanceQueriesTest, OnlyTheHoldersOwnMarkPassesTheConflictCheck) {
  auto backup = manager_->mark_operation("alpha", OperationKind::backup);
  auto other = manager_->mark_operation("beta", OperationKind::restore);
  ASSERT_TRUE(backup && other);
  auto busy = manager_->operation_conflict("alpha");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->message, "Instance 'Alpha' is busy: backup in progress");
  EXPECT_EQ(manager_->operation_conflict("alpha", &*backup), std::nullopt);
  // Holding a mark is not enough: beta's mark does not excuse its holder from alpha's backup. The
  // exemption applies only to the mark that causes the conflict.
  EXPECT_TRUE(manager_->operation_conflict("alpha", &*other));
  EXPECT_FALSE(manager_->try_mark_starting("alpha"));
  EXPECT_FALSE(manager_->try_mark_starting("alpha", &*other));
  // The holder can start the server under its own backup mark, without releasing it first.
  EXPECT_TRUE(manager_->try_mark_starting("alpha", &*backup));
  manager_->clear_starting("alpha");
  EXPECT_TRUE(manager_->operation_conflict("beta"));
  other->release();
  EXPECT_EQ(manager_->operation_conflict("beta"), std::nullopt);
}

TEST_F(InstanceQueriesTest, StopRecordsTheLastStop) {
  manager_->begin_stopping("alpha", "manual");
  EXPECT_EQ(manager_->phase("alpha"), InstancePhase::stopping);
  // A fixed time point allows an exact comparison and keeps the test independent of the current
  // time.
  const auto started = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  manager_->end_stopping("alpha", LastStop{started, 143, true, false});
  auto last = manager_->last_stop("alpha");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->started_at, started);
  EXPECT_EQ(last->exit_code, 143);
  EXPECT_EQ(manager_->phase("alpha"), InstancePhase::stopped);
}

TEST_F(InstanceQueriesTest, AttachmentsAndWakingSet) {
  EXPECT_EQ(manager_->signing_key(), nullptr);
  EXPECT_EQ(manager_->execution_driver(), nullptr);
  // The insert result tells the first caller from later ones, so a wake-up can be claimed once
  // until erase.
  EXPECT_TRUE(manager_->waking().insert("alpha"));
  EXPECT_FALSE(manager_->waking().insert("alpha"));
  EXPECT_TRUE(manager_->waking().contains("alpha"));
  manager_->waking().erase("alpha");
  EXPECT_FALSE(manager_->waking().contains("alpha"));
  EXPECT_NE(manager_->legacy_console(), nullptr);
}

TEST(ProcessManagerRecordTest, InstanceManagerCarriesLaunchSettings) {
  core::model::InstanceConfig config;
  config.id = "abc";
  config.minecraft_version = "1.21.1";
  config.internal_mc_port = 25700;
  config.external_mc_port = 25565;
  config.java_args = "-Xmx3G";
  auto manager = process::process_manager_for_instance(config, "/data/instances/abc/server", "/data/.cache/installers",
                                                       nullptr, nullptr);
  const auto& settings = manager->settings();
  EXPECT_EQ(settings.server_jar, "/data/instances/abc/server/server.jar");
  // The mods directory sits beside the given server directory, not inside it, while server.jar is
  // inside.
  EXPECT_EQ(settings.mods_dir, "/data/instances/abc/mods");
  // The config names no loader, which yields vanilla with an empty version.
  EXPECT_EQ(settings.loader, (core::model::ModLoaderInfo{"vanilla", "", std::nullopt}));
  EXPECT_EQ(settings.java_args, "-Xmx3G");
  EXPECT_EQ(settings.internal_port, 25700);
  EXPECT_EQ(settings.external_port, 25565);
  EXPECT_FALSE(manager->is_running());
  EXPECT_EQ(manager->started_at(), std::nullopt);
  // Before any run there is no start time, and the exit code reads -1.
  EXPECT_EQ(manager->exit_code(), -1);
  EXPECT_FALSE(manager->stop_signal()->observe().value);

  auto bare = process::new_process_manager(process::launch_settings_for_instance(config, "server", "cache"), nullptr,
                                           nullptr);
  // For the bare relative path "server", the mods directory is placed below it instead of beside
  // it.
  EXPECT_EQ(bare->settings().mods_dir, std::filesystem::path("server") / "mods");
  EXPECT_EQ(process::process_error_message(process::ProcessError::already_running()), "Server is already running");
  EXPECT_EQ(process::process_error_message(process::ProcessError::not_running()), "Server is not running");
}

}  // namespace
}  // namespace dravik::server::instance
