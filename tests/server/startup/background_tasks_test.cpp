/*
 * Runs the server's periodic tasks on a real event loop and checks that they start, do their work
 * and stop. The fixture builds a full application state in a temporary folder and runs the loop on
 * a second thread. Each test starts the tasks, watches their effects through captured log lines or
 * the file system, then waits for the shutdown coroutine. Effects come from other threads, so the
 * tests poll for them, and the shortened timings keep the waits brief.
 */
#include "server/startup/background_tasks.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "server/instance/instance_creation.hpp"
#include "server/startup/build_state.hpp"
#include "server/startup/worker_pools.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/text_checks.hpp"
#include "tests/server/log_capture.hpp"
#include "tests/server/process/process_fixture.hpp"

namespace dravik::server::startup {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class BackgroundTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This is the one variable the state can see. Any other name reads as unset, so the machine's
    // own environment cannot change the outcome.
    const std::map<std::string, std::string> env = {{"TOVRIN_DATA_DIR", (folder_ / "data").string()}};
    auto built = build_app_state([env](std::string_view name) -> std::optional<std::string> {
      auto found = env.find(std::string(name));
      if (found == env.end()) return std::nullopt;
      return found->second;
    });
    ASSERT_TRUE(built) << built.error();
    built_ = std::move(*built);
    loop_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // The loop thread must be joined before its std::thread is destroyed, or the program
    // terminates. If SetUp failed before starting it, the thread is not joinable and the join is
    // skipped.
    work_.reset();
    io_.stop();
    if (loop_.joinable()) loop_.join();
    // Every pool of the state, before io_ goes with the fixture.
    if (built_) shut_down_worker_pools(built_->state);
  }

  const AppState& state() const { return built_->state; }

  // The coroutine runs on the loop thread while the caller blocks on the future, so this must be
  // called from the test thread; on the loop it would wait for itself. The coroutine is given
  // serving, which has to outlive it.
  void shut_down_now(Serving& serving) {
    auto done = asio::co_spawn(io_, shut_down(serving), asio::use_future);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  }

  // Members are destroyed in reverse order, so io_ goes before the state, and the folder and log
  // capture outlast both. The work guard is built from io_ and must stay below it.
  tests::LogCapture logs_;
  tests::TempDir folder_;
  std::optional<BuiltState> built_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread loop_;
};

TEST_F(BackgroundTasksTest, ServingHoldsBothTasksAndTheShutdownStopsThem) {
  Serving serving;
  // Sharing the state's gate lets the last check of this test see that the shutdown closed it.
  serving.gate = state().shutdown_gate;
  start_background_tasks(io_.get_executor(), state(), serving);
  ASSERT_TRUE(serving.backup_scheduler);
  ASSERT_TRUE(serving.idle_shutdown);
  ASSERT_TRUE(serving.import_staging_cleanup);
  ASSERT_TRUE(serving.warm_reaper) << "the warm map engines' idle check";
  EXPECT_FALSE(serving.warm_reaper->stopped());
  EXPECT_FALSE(serving.backup_scheduler->stopped());
  EXPECT_FALSE(serving.idle_shutdown->stopped());
  EXPECT_FALSE(serving.import_staging_cleanup->stopped());
  EXPECT_TRUE(tests::contains(logs_.lines(), "INFO dravik_server::services::backups: Backup scheduler started: checks "
                                             "every 10 min against per-instance schedules\n"))
      << logs_.lines();
  EXPECT_TRUE(tests::contains(logs_.lines(),
                              "INFO dravik_server::services::idle_shutdown: Idle shutdown service started: checks "
                              "every 2s\n"))
      << logs_.lines();
  EXPECT_TRUE(tests::contains(logs_.lines(),
                              "INFO dravik_server::services::import: Import staging cleanup started: removes import "
                              "folders older than 24 hours\n"))
      << logs_.lines();

  shut_down_now(serving);
  EXPECT_TRUE(serving.backup_scheduler->stopped());
  EXPECT_TRUE(serving.idle_shutdown->stopped());
  EXPECT_TRUE(serving.import_staging_cleanup->stopped());
  EXPECT_TRUE(serving.warm_reaper->stopped());
  EXPECT_TRUE(state().shutdown_gate->is_closed());
}

TEST_F(BackgroundTasksTest, PassesRunOnTheWorkersAtTheirPauses) {
  auto created = instance::create_instance(*state().instances, {"Survival", "1.21.1", "vanilla", "", std::nullopt, false});
  ASSERT_TRUE(created);
  ASSERT_TRUE(state().instances->modify_instance(created->id, [](core::model::InstanceConfig& config) {
    config.backup_frequency = "daily";
    return std::expected<void, core::model::InstanceError>{};
  }));

  Serving serving;
  // The first backup pass comes after 10 ms and the second an hour later, so one pass fits in the
  // test while the idle check repeats every 10 ms.
  start_background_tasks(io_.get_executor(), state(), serving,
                         BackgroundTaskTimings{.backup_first_delay = 10ms, .backup_period = 1h, .idle_period = 10ms});
  const std::string line =
      fmt::format("Running scheduled backup for instance 'Survival' ({})", created->id);
  EXPECT_TRUE(tests::eventually([&] { return tests::contains(logs_.lines(), line); })) << logs_.lines();
  shut_down_now(serving);
  // The pass is counted once: the next one would come an hour later.
  const auto lines = logs_.lines();
  // The first and last positions agree when the line occurs once. They would also agree if it were
  // absent, which the wait above rules out.
  EXPECT_EQ(lines.find(line), lines.rfind(line));
}

// The first pass runs at once; expiry is measured against the task's clock.
TEST_F(BackgroundTasksTest, ImportStagingCleanupRemovesExpiredImportsAtStartUp) {
  const auto staging = state().imports->staging_root();
  const std::string expired = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The inner folder means the removal has to be recursive to succeed.
  std::filesystem::create_directories(staging / expired / "unpacked");
  Serving serving;
  BackgroundTaskTimings timings;
  // A clock 25 hours ahead makes the folder created just now look 25 hours old, past the 24-hour
  // limit, without changing any file times.
  timings.import_clock = [] { return std::chrono::system_clock::now() + 25h; };
  start_background_tasks(io_.get_executor(), state(), serving, timings);
  EXPECT_TRUE(tests::eventually([&] { return !std::filesystem::exists(staging / expired); })) << logs_.lines();
  // The line follows the removal.
  EXPECT_TRUE(tests::eventually([&] { return tests::contains(logs_.lines(), "Removed expired import " + expired); }))
      << logs_.lines();
  shut_down_now(serving);
}

}  // namespace
}  // namespace dravik::server::startup
