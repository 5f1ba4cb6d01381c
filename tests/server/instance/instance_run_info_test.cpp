/*
 * Checks what run_info reports for an instance: the shared state of its registered process if
 * there is one, else the record that end_stopping left, else nothing. The tests write the process
 * state directly under its mutex and compare the resulting run info. One separate test covers how
 * crashed() weighs an exit code against a stop request.
 */
#include <gtest/gtest.h>

#include "server/instance/instance_manager.hpp"
#include "tests/server/instance/registry_fixture.hpp"

namespace dravik::server::instance {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

class InstanceRunInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_.write_record("alpha", R"({"id": "alpha", "name": "Alpha", "internalMcPort": 25700, "externalMcPort": 25570})");
    manager_ = fixture_.open();
    ASSERT_TRUE(manager_);
  }

  // Holds the state mutex for the whole update, so a reader taking the same mutex cannot see a new
  // exit code beside an old running flag.
  void set_state(process::ProcessManager& process, std::optional<system_clock::time_point> started, bool running,
                 std::int32_t exit_code, bool stop_requested) {
    std::lock_guard lock(process.state()->mutex);
    auto& state = process.state()->state;
    state.started_at = started;
    state.running = running;
    state.exit_code = exit_code;
    state.stop_requested = stop_requested;
  }

  // Declared before manager_, so it is destroyed after it.
  tests::RegistryFixture fixture_;
  std::shared_ptr<InstanceManager> manager_;
};

const system_clock::time_point kStarted{seconds(1'700'000'000)};

TEST_F(InstanceRunInfoTest, NoneWithoutProcessOrStop) {
  EXPECT_EQ(manager_->run_info("alpha"), std::nullopt);
  EXPECT_EQ(manager_->run_info("nobody"), std::nullopt);
}

TEST_F(InstanceRunInfoTest, RegisteredProcessGivesItsRunState) {
  struct Case {
    const char* name;
    bool running;
    std::int32_t exit_code;
    bool stop_requested;
    RunInfo expected;
  };
  // The first and last cases both store -1: while the process runs it is reported as 0, once
  // running is false it passes through.
  const Case cases[] = {
      {"running reads exit code 0", true, -1, false, {kStarted, 0, false}},
      {"crashed keeps its code", false, 1, false, {kStarted, 1, false}},
      {"stopped on request", false, 0, true, {kStarted, 0, true}},
      {"never exited", false, -1, false, {kStarted, -1, false}},
  };
  auto process = fixture_.register_running(*manager_, "alpha");
  // A record of an earlier stop loses to the registered manager.
  manager_->end_stopping("alpha", LastStop{kStarted - seconds(99), 143, true, false});
  for (const auto& c : cases) {
    set_state(*process, kStarted, c.running, c.exit_code, c.stop_requested);
    EXPECT_EQ(manager_->run_info("alpha"), c.expected) << c.name;
  }
}

TEST(RunInfoTest, ACrashIsAnEndNobodyAskedForWithAnErrorCode) {
  struct Case {
    std::int32_t exit_code;
    bool stop_requested;
    bool crashed;
  };
  // -1 is also the code of a server killed by a signal.
  const Case cases[] = {{1, false, true}, {-1, false, true}, {0, false, false}, {1, true, false}, {0, true, false}};
  for (const auto& c : cases) {
    // Both conditions count: {1, true} is no crash because the stop was requested, {0, false} is
    // none because the code is 0.
    EXPECT_EQ((RunInfo{kStarted, c.exit_code, c.stop_requested}).crashed(), c.crashed) << c.exit_code << c.stop_requested;
  }
}

TEST_F(InstanceRunInfoTest, ManagerWithoutStartTimeReadsNow) {
  auto process = fixture_.register_running(*manager_, "alpha");
  set_state(*process, std::nullopt, false, -1, false);
  // With no start time stored, run_info takes the current time; clock readings before and after
  // the call bound it without a fixed tolerance.
  const auto before = system_clock::now();
  auto info = manager_->run_info("alpha");
  ASSERT_TRUE(info);
  EXPECT_GE(info->started_at, before);
  EXPECT_LE(info->started_at, system_clock::now());
}

TEST_F(InstanceRunInfoTest, AfterStopTheRecordItLeftIsRead) {
  auto process = fixture_.register_running(*manager_, "alpha");
  manager_->unregister_process("alpha");
  // The test still holds the process, so the empty answer comes from unregistering it.
  EXPECT_EQ(manager_->run_info("alpha"), std::nullopt);
  manager_->end_stopping("alpha", LastStop{kStarted, 0, true, false});
  EXPECT_EQ(manager_->run_info("alpha"), (RunInfo{kStarted, 0, true}));
}

}  // namespace
}  // namespace dravik::server::instance
