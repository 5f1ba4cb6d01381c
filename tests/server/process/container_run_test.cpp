// A server's life in a container, against a scripted in-memory execution
// driver: start, log forwarding, tick queries, commands, stops of every kind
// and the ends the exit watcher records.
#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "server/process/container_tasks.hpp"
#include "server/process/execution_driver.hpp"
#include "server/process/process_stop.hpp"
#include "tests/fixtures/loopback_listener.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/log_capture.hpp"
#include "tests/server/process/process_fixture.hpp"

namespace dravik::tests {
namespace {

using namespace std::chrono_literals;
using server::process::ContainerInspection;
using server::process::ContainerLogSink;
using server::process::ContainerSpec;
using server::process::LaunchSettings;
using server::process::ProcessManager;
using server::process::ProcessServices;

// By convention 128 plus the signal number: SIGTERM is 15, which gives 143.
constexpr int kTermExit = 143;
// Likewise 128 plus 9 for SIGKILL.
constexpr int kKillExit = 137;

// One instance's container as the engine would keep it. Every call is
// recorded; the test scripts failures, crashes and output. With a terminal
// the container echoes each line written to its input into its log.
class ScriptedDriver : public server::process::ExecutionDriver {
 public:
  std::expected<void, std::string> start(const ContainerSpec& spec) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("start");
    specs_.push_back(spec);
    // The call and its spec are recorded before a scripted failure returns, and the container
    // flags stay as they were.
    if (start_error_) return std::unexpected(*start_error_);
    exists_ = true;
    running_ = true;
    return {};
  }
  std::expected<void, std::string> stop(const std::string& id, std::uint32_t grace) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("stop " + id + " " + std::to_string(grace));
    // Success is returned even when the stop is ignored, so the caller has to inspect the
    // container to learn whether it ended.
    if (!ignore_stop_) end_locked(kTermExit);
    return {};
  }
  std::expected<void, std::string> kill(const std::string& id) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("kill " + id);
    if (!ignore_kill_) {
      end_locked(kKillExit);
      // Loaded on a kill that takes effect. Until inspections have counted it down, the container
      // still looks alive.
      lingering_ = linger_after_kill_;
    }
    return {};
  }
  std::expected<bool, std::string> is_running(const std::string&) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("is_running");
    // Fails along with inspect but does not use up the count; inspect alone does that.
    if (failing_inspections_ > 0) return std::unexpected(std::string("Inspect failed: engine away"));
    return exists_ && running_;
  }
  std::expected<void, std::string> attach(const std::string&, std::string_view command) override {
    ContainerLogSink sink;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back("attach " + std::string(command));
      // Input written to a container that is not running is kept for its next start. Tests read
      // this list to prove that no command went astray.
      if (!running_) stdin_of_next_run_.emplace_back(command);
      attached_.emplace_back(command);
      // Copied under the lock and called after it. The sink may wait on a full queue, and holding
      // the mutex meanwhile would block the other driver calls.
      sink = sink_;
    }
    if (sink) sink(std::string(command));  // the terminal's echo
    return {};
  }
  std::expected<void, std::string> logs(const std::string&, ContainerLogSink sink) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("logs");
    if (logs_error_) return std::unexpected(*logs_error_);
    // Returns at once and keeps the sink, so output flows later through emit and attach, on the
    // threads that call those.
    sink_ = std::move(sink);
    return {};
  }
  // Has three kinds of answer: an error when the engine cannot be asked, an empty optional when
  // there is no container, and otherwise its state.
  std::expected<std::optional<ContainerInspection>, std::string> inspect(const std::string&) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("inspect");
    if (failing_inspections_ > 0) {
      --failing_inspections_;
      return std::unexpected(std::string("Inspect failed: engine away"));
    }
    if (!exists_) return std::optional<ContainerInspection>();
    ContainerInspection found;
    // With a linger of 3, the first three inspections after the kill say running and the fourth
    // says ended.
    found.running = running_ || lingering_ > 0;
    if (lingering_ > 0) --lingering_;
    found.exit_code = exit_code_;
    return std::optional<ContainerInspection>(found);
  }

  // Server output, through the log reader (outside the lock: it may wait).
  bool emit(std::string line) {
    ContainerLogSink sink;
    {
      std::lock_guard lock(mutex_);
      sink = sink_;
    }
    // False if nobody follows the log or if the receiver has closed its end.
    return sink && sink(std::move(line));
  }
  void crash(int code) {
    std::lock_guard lock(mutex_);
    end_locked(code);
  }
  void vanish() {
    std::lock_guard lock(mutex_);
    // Ended first, so that the log stream closes too, and then removed: inspect now answers with
    // an empty optional.
    end_locked(-1);
    exists_ = false;
  }
  // A container left running by an earlier panel.
  void run_from_before() {
    std::lock_guard lock(mutex_);
    // No call or spec is recorded here, so specs() goes on counting just the starts requested
    // through the driver.
    exists_ = true;
    running_ = true;
  }
  void fail_start(std::string error) { set(start_error_, std::move(error)); }
  void fail_logs(std::string error) { set(logs_error_, std::move(error)); }
  void fail_inspections(int count) {
    std::lock_guard lock(mutex_);
    // Counts failing inspect calls, and 0 makes the engine answer again at once.
    failing_inspections_ = count;
  }
  void ignore_stop() {
    std::lock_guard lock(mutex_);
    ignore_stop_ = true;
  }
  // The engine goes on reporting a killed container running this many times.
  void linger_after_kill(int inspections) {
    std::lock_guard lock(mutex_);
    linger_after_kill_ = inspections;
  }
  void keep_stream_open() {
    std::lock_guard lock(mutex_);
    keep_stream_ = true;
  }
  void ignore_kill(bool ignore) {
    std::lock_guard lock(mutex_);
    ignore_kill_ = ignore;
  }
  // Hands out a copy, because the watcher and other threads may add calls while a test looks
  // through the list.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> calls_starting(std::string_view prefix) const {
    std::vector<std::string> found;
    // calls() takes the mutex itself. It is not recursive, so it must not be held here.
    for (auto& call : calls()) {
      if (call.starts_with(prefix)) found.push_back(call);
    }
    return found;
  }
  std::vector<ContainerSpec> specs() const {
    std::lock_guard lock(mutex_);
    return specs_;
  }
  std::vector<std::string> attached() const {
    std::lock_guard lock(mutex_);
    return attached_;
  }
  std::vector<std::string> stdin_of_next_run() const {
    std::lock_guard lock(mutex_);
    return stdin_of_next_run_;
  }
  // True from a successful logs call until the stream ends, or beyond the run with
  // keep_stream_open.
  bool following() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(sink_);
  }

 private:
  void set(std::optional<std::string>& field, std::string value) {
    std::lock_guard lock(mutex_);
    field = std::move(value);
  }
  // The engine ends a followed log stream when the container stops.
  void end_locked(int code) {
    // The caller holds the mutex. Dropping the sink releases the driver's hold on the queue, and
    // when the last copy is gone the sender counts as closed.
    running_ = false;
    exit_code_ = code;
    if (!keep_stream_) sink_ = nullptr;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<ContainerSpec> specs_;
  std::vector<std::string> attached_;
  std::vector<std::string> stdin_of_next_run_;
  // Empty while no log is followed.
  ContainerLogSink sink_;
  std::optional<std::string> start_error_;
  std::optional<std::string> logs_error_;
  int failing_inspections_ = 0;
  // A running container also exists: start sets both flags, and vanish clears both.
  bool exists_ = false;
  bool running_ = false;
  // Stays -1 until an end is scripted.
  int exit_code_ = -1;
  bool ignore_stop_ = false;
  bool ignore_kill_ = false;
  bool keep_stream_ = false;
  // The setting for coming kills, while lingering_ holds what is left of the current countdown.
  int linger_after_kill_ = 0;
  int lingering_ = 0;
};

// Shortens the waits so that ends and failures show within a test's patience. Tests that need
// other limits change services_.timings before they start the server.
server::process::ProcessTimings container_timings() {
  auto timings = fast_timings();
  timings.container_watch_interval = 20ms;
  timings.inspect_retry_limit = 2000ms;
  timings.output_drain = 500ms;
  return timings;
}

// Gives each test a scripted engine, one console and a temporary instance folder. Managers made
// through manager() are remembered, so that TearDown can stop them and check that their background
// tasks end.
class ContainerRunTest : public ::testing::Test {
 protected:
  ContainerRunTest() {
    std::filesystem::create_directories(server_dir());
    std::filesystem::create_directories(dir_ / "instance" / "mods");
    services_.timings = container_timings();
  }

  void TearDown() override {
    for (const auto& manager : managers_) {
      // A test may have left kills ignored, which would make this stop fail as well. Failing
      // inspections are not reset here; tests that script a very large count set it back to 0
      // themselves.
      driver_->ignore_kill(false);
      (void)server::process::stop_process(*manager, services_.timings);
      expect_tasks_end(*manager);
    }
  }

  std::filesystem::path server_dir() const { return dir_ / "instance" / "server"; }

  // Nothing listens on port 1, so no probe succeeds.
  LaunchSettings settings() const { return test_launch_settings(dir_.path(), 1, "-Xms1G -Xmx6G"); }

  std::shared_ptr<ProcessManager> manager(std::optional<LaunchSettings> launch = {}) {
    auto made = server::process::new_process_manager(launch.value_or(settings()), console_, driver_);
    // Registered before use, so cleanup also covers a manager whose start fails.
    managers_.push_back(made);
    return made;
  }

  std::shared_ptr<ProcessManager> started() {
    auto process = manager();
    auto result = server::process::start_process(*process, services_);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has a
    // result.
    EXPECT_TRUE(result) << server::process::process_error_message(result.error());
    return process;
  }

  std::string last_line() const {
    auto lines = console_->recent_lines(1);
    return lines.empty() ? std::string() : lines.back();
  }

  // Waits for the line, because output reaches the console from other threads.
  bool ends_with_line(std::string_view line) const {
    return eventually([&] { return last_line() == line; });
  }

  // Members are destroyed in reverse order, so the managers go first and the folder they work in
  // goes last. installer_ must also stand before services_, which is built from it.
  TempDir dir_;
  std::shared_ptr<FakeInstaller> installer_ = std::make_shared<FakeInstaller>();
  ProcessServices services_ = fast_services(installer_);
  std::shared_ptr<ScriptedDriver> driver_ = std::make_shared<ScriptedDriver>();
  std::shared_ptr<server::process::ServerConsole> console_ = server::process::new_server_console(std::nullopt);
  std::vector<std::shared_ptr<ProcessManager>> managers_;
};

TEST_F(ContainerRunTest, StartsTheContainerFromTheSettingsAndFollowsItsOutput) {
  // The engine mounts what the panel sees: the canonical folder, not a link to it.
  std::filesystem::create_directory_symlink(server_dir(), dir_ / "linked");
  auto launch = settings();
  launch.server_dir = dir_ / "linked";
  auto process = manager(launch);
  ASSERT_TRUE(server::process::start_process(*process, services_));

  // Asserted before front() is called, which has no meaning on an empty list.
  ASSERT_EQ(driver_->specs().size(), 1U);
  const ContainerSpec spec = driver_->specs().front();
  EXPECT_EQ(spec.instance_id, "test");
  EXPECT_EQ(spec.server_dir, std::filesystem::canonical(server_dir()));
  EXPECT_EQ(spec.java_args, "-Xms1G -Xmx6G");
  // 6144 MB of heap plus a fifth of it, rounded down.
  EXPECT_EQ(spec.memory_mb, 7372U);
  EXPECT_EQ(spec.pids_limit, 512U);
  EXPECT_EQ(spec.cpus, 2.5F);
  EXPECT_EQ(spec.port, 1);
  EXPECT_EQ(spec.java_major, 21);
  EXPECT_EQ(driver_->calls_starting("logs").size(), 1U);

  EXPECT_TRUE(process->is_running());
  EXPECT_EQ(server::process::process_exit_code(*process), -1) << "no exit code while the container runs";
  {
    // The shared state is read under its own mutex, as background tasks may be using it. A
    // container run has no stdin pipe; commands go through attach.
    std::lock_guard lock(process->state()->mutex);
    EXPECT_FALSE(process->state()->state.stdin_pipe.has_value());
  }
  EXPECT_EQ(last_line(), "[wrapper] Starting Minecraft server container on internal port 1 (public port 25565)");
  // Inside the container the server binds the image's port on every interface.
  EXPECT_EQ(read_file(server_dir() / "server.properties"), "server-port=25565");

  ASSERT_TRUE(driver_->emit("[12:00:00] [Server thread/INFO]: Starting minecraft server version 1.20.4"));
  ASSERT_TRUE(driver_->emit("[12:00:01] [Server thread/INFO]: Done (1.0s)! For help, type \"help\""));
  // emit has merely queued the line. Parsing happens on another thread, so the result is waited
  // for.
  EXPECT_TRUE(eventually([&] { return console_->players().ready(); })) << "output reaches the console's parsers";
  EXPECT_TRUE(has_line_containing(*console_, "Starting minecraft server version 1.20.4"));
}

// The published port is taken on 127.0.0.1 as a native server's: held by
// another program, no container is created or started. The instance's own
// container, still running, holds it itself and is taken over.
TEST_F(ContainerRunTest, AnInternalPortAnotherProgramHoldsStartsNoContainer) {
  // Holds its port until the test ends, so the second start below meets the same occupied port.
  LoopbackListener other_program;
  auto launch = settings();
  launch.internal_port = other_program.port();
  launch.name = "Boxed";
  auto refused = server::process::start_process(*manager(launch), services_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(server::process::process_error_message(refused.error()),
            fmt::format("Internal port {} of instance 'Boxed' is in use by another program; free the port and start "
                        "again.",
                        other_program.port()));
  EXPECT_TRUE(driver_->calls_starting("start").empty());

  ContainerSpec running;
  running.instance_id = launch.instance_id;
  // Started on the driver directly, so the engine already reports the container as running when
  // the new manager asks. The port is still occupied, yet the start must now succeed.
  ASSERT_TRUE(driver_->start(running));
  auto process = manager(launch);
  ASSERT_TRUE(server::process::start_process(*process, services_));
  EXPECT_TRUE(process->is_running());
}

TEST_F(ContainerRunTest, NoPublicPortSuffixWithoutAnExternalPort) {
  auto launch = settings();
  // Zero stands for no public port.
  launch.external_port = 0;
  auto process = manager(launch);
  ASSERT_TRUE(server::process::start_process(*process, services_));
  EXPECT_EQ(last_line(), "[wrapper] Starting Minecraft server container on internal port 1");
}

TEST_F(ContainerRunTest, AFloodOfOutputArrivesWholeAndInOrder) {
  auto process = started();
  // Far more than the queue holds: the reader waits instead of dropping lines.
  constexpr int kLines = 2000;
  std::thread reader([&] {
    for (int i = 0; i < kLines; ++i) driver_->emit("line " + std::to_string(i));
  });
  // After the join each line has been handed over, but the last ones may still be queued, hence
  // the wait below.
  reader.join();
  ASSERT_TRUE(eventually([&] { return last_line() == "line " + std::to_string(kLines - 1); }));
  // The console keeps a limited history, so perhaps just the tail of the flood is left to compare.
  const auto lines = console_->recent_lines(server::process::ServerConsole::kHistoryCapacity);
  std::vector<std::string> output;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(output),
               [](const std::string& line) { return line.starts_with("line "); });
  ASSERT_FALSE(output.empty());
  const int first = std::stoi(output.front().substr(5));
  for (std::size_t i = 0; i < output.size(); ++i) EXPECT_EQ(output[i], "line " + std::to_string(first + i));
}

TEST_F(ContainerRunTest, AStopIsDoneOnlyOnceTheEngineConfirmsIt) {
  auto process = started();
  ASSERT_TRUE(server::process::stop_process(*process, services_.timings));

  // The instance id and the grace period passed to the engine.
  EXPECT_EQ(driver_->calls_starting("stop"), std::vector<std::string>{"stop test 15"});
  EXPECT_TRUE(driver_->calls_starting("kill").empty());
  EXPECT_FALSE(process->is_running());
  EXPECT_EQ(server::process::process_exit_code(*process), kTermExit);
  EXPECT_EQ(last_line(), "[wrapper] Minecraft server stopped");
  const auto lines = console_->recent_lines(10);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[wrapper] Stopping Minecraft server container..."), lines.end());
  // The exit watcher can notice the same end as the stop, and the closing line must still appear
  // once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[wrapper] Minecraft server stopped"), 1);
  EXPECT_FALSE(console_->players().ready()) << "the end of a run resets the trackers";
  expect_tasks_end(*process);
}

TEST_F(ContainerRunTest, AContainerTheEngineStillReportsRunningIsKilled) {
  auto process = started();
  driver_->ignore_stop();
  ASSERT_TRUE(server::process::stop_process(*process, services_.timings));
  // The engine accepted the stop, but an inspection still showed the container running, which
  // leads to a single kill.
  EXPECT_EQ(driver_->calls_starting("kill"), std::vector<std::string>{"kill test"});
  EXPECT_EQ(server::process::process_exit_code(*process), kKillExit);
  EXPECT_EQ(last_line(), "[wrapper] Minecraft server stopped");
}

TEST_F(ContainerRunTest, AKilledContainerIsGivenAMomentToGo) {
  auto process = started();
  driver_->ignore_stop();
  driver_->linger_after_kill(3);
  ASSERT_TRUE(server::process::stop_process(*process, services_.timings));
  // Looking again is enough while the container goes; a second kill would be wrong here.
  EXPECT_EQ(driver_->calls_starting("kill").size(), 1U);
  EXPECT_EQ(server::process::process_exit_code(*process), kKillExit);
}

TEST_F(ContainerRunTest, AContainerThatOutlivesTheKillFailsTheStop) {
  auto process = started();
  driver_->ignore_stop();
  driver_->ignore_kill(true);
  auto stopped = server::process::stop_process(*process, services_.timings);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(server::process::process_error_message(stopped.error()),
            "The server container of instance test is still running after a forced kill.");
  // Giving up must not record an end: the container still holds the port and the folder.
  EXPECT_TRUE(process->is_running()) << "the run goes on while the container does";
  EXPECT_EQ(last_line(), "[wrapper] Stopping Minecraft server container...");
}

TEST_F(ContainerRunTest, AStopLooksAgainAfterAFailedInspection) {
  services_.timings.container_watch_interval = 10s;  // the watcher stays out of the way
  auto process = started();
  // One inspection fails and the next finds the container ended. With the watcher asleep, it is
  // the stop that uses up the failure.
  driver_->fail_inspections(1);
  ASSERT_TRUE(server::process::stop_process(*process, services_.timings));
  EXPECT_TRUE(driver_->calls_starting("kill").empty()) << "an unanswered look is no reason to kill";
  EXPECT_EQ(server::process::process_exit_code(*process), kTermExit);
}

TEST_F(ContainerRunTest, AStopThatCannotAskTheEngineFails) {
  services_.timings.container_watch_interval = 10s;
  auto process = started();
  // Far more failures than the stop can use up within its retry limit.
  driver_->fail_inspections(1'000'000);
  auto stopped = server::process::stop_process(*process, services_.timings);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(server::process::process_error_message(stopped.error())
                  .starts_with("Could not confirm that the server container stopped: Inspect failed"));
  EXPECT_TRUE(process->is_running());
  // Lets the stop in TearDown get its answer.
  driver_->fail_inspections(0);
}

TEST_F(ContainerRunTest, ACrashRecordsTheContainersExitCode) {
  // Created before the start, so it is in place when the watcher logs the exit.
  LogCapture logs;
  auto process = started();
  driver_->crash(3);
  ASSERT_TRUE(ends_with_line("[wrapper] Minecraft server container exited"));
  // The console line and the recorded state need not change at the same moment, so the state gets
  // its own wait.
  EXPECT_TRUE(eventually([&] { return !process->is_running(); }));
  EXPECT_EQ(server::process::process_exit_code(*process), 3);
  EXPECT_NE(logs.lines().find("Minecraft server exited with code 3"), std::string::npos);
  expect_tasks_end(*process);
}

TEST_F(ContainerRunTest, AVanishedContainerEndsTheRunWithoutACode) {
  auto process = started();
  driver_->vanish();
  ASSERT_TRUE(ends_with_line("[wrapper] Minecraft server container exited"));
  EXPECT_TRUE(eventually([&] { return !process->is_running(); }));
  // With no container left to inspect there is no exit code, and -1 says so.
  EXPECT_EQ(server::process::process_exit_code(*process), -1);
  expect_tasks_end(*process);
}

TEST_F(ContainerRunTest, FailedInspectionsAreRetriedWithinTheLimit) {
  services_.timings.inspect_retry_limit = 5000ms;
  auto process = started();
  driver_->fail_inspections(5);
  // Seven looks are more than the five scripted failures, so the watcher has kept asking after
  // them. At 20 ms apart this stays far below the 5 s limit.
  ASSERT_TRUE(eventually([&] { return driver_->calls_starting("inspect").size() >= 7; }));
  EXPECT_TRUE(process->is_running());
  EXPECT_FALSE(has_line_containing(*console_, "container exited"));
}

TEST_F(ContainerRunTest, AnEngineThatNeverAnswersEndsTheRunWithAWarning) {
  LogCapture logs;
  services_.timings.inspect_retry_limit = 300ms;
  auto process = started();
  driver_->fail_inspections(1'000'000);
  ASSERT_TRUE(ends_with_line("[wrapper] Minecraft server container exited"));
  EXPECT_EQ(server::process::process_exit_code(*process), -1);
  EXPECT_NE(logs.lines().find("Could not inspect the container of instance test for 300ms (Inspect failed: engine away)"),
            std::string::npos)
      << logs.lines();
  // Gives up no sooner than the limit: with a 20 ms watch, many tries were made.
  EXPECT_GE(driver_->calls_starting("inspect").size(), 5U);
  driver_->fail_inspections(0);
}

TEST_F(ContainerRunTest, CommandsGoThroughAttachOneLineAtATime) {
  auto process = started();
  ASSERT_TRUE(server::process::send_command(*process, "say hello", services_.timings));
  // A line break would make two commands of one. The text is refused whole, so not even "say a"
  // reaches the container.
  auto refused = server::process::send_command(*process, "say a\nop me", services_.timings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(server::process::process_error_message(refused.error()), server::process::kOneCommandPerLine);
  EXPECT_EQ(driver_->attached(), std::vector<std::string>{"say hello"});
  // The terminal echoes a command typed by an administrator.
  EXPECT_TRUE(console_shows(*console_, "say hello"));
}

TEST_F(ContainerRunTest, NoCommandReachesAStoppedContainer) {
  auto process = started();
  ASSERT_TRUE(server::process::stop_process(*process, services_.timings));
  auto after_stop = server::process::send_command(*process, "say late", services_.timings);
  ASSERT_FALSE(after_stop);
  EXPECT_EQ(server::process::process_error_message(after_stop.error()), "Server is not running");
  // Refused before the driver is called at all.
  EXPECT_TRUE(driver_->calls_starting("attach").empty());
  EXPECT_TRUE(driver_->stdin_of_next_run().empty());
}

TEST_F(ContainerRunTest, NoCommandReachesAContainerThatEndedBeforeTheWatcherLooked) {
  services_.timings.container_watch_interval = 10s;
  auto process = started();
  driver_->crash(1);
  // The manager's own state is out of date here, so send_command has to ask the engine before it
  // attaches.
  ASSERT_TRUE(process->is_running()) << "the watcher has not looked yet";
  auto sent = server::process::send_command(*process, "say late", services_.timings);
  ASSERT_FALSE(sent);
  EXPECT_EQ(server::process::process_error_message(sent.error()), "Server is not running");
  EXPECT_TRUE(driver_->stdin_of_next_run().empty()) << "the engine would hand it to the next run";
}

TEST_F(ContainerRunTest, TickQueriesGoThroughAttachAndTheirEchoIsHidden) {
  auto process = started();
  // Marking demand for the tick rate is what sets the polling off.
  console_->tps().mark_demand();
  ASSERT_TRUE(eventually([&] { return !driver_->calls_starting("attach tick query").empty(); }));
  // Lines arrive in order. Once the marker shows, the echo sent before it has been handled too,
  // and its absence means that it was hidden.
  ASSERT_TRUE(driver_->emit("[12:00:02] [Server thread/INFO]: marker"));
  ASSERT_TRUE(console_shows(*console_, "marker"));
  EXPECT_FALSE(has_line_containing(*console_, "tick query")) << "the terminal's echo of the query is noise";
}

TEST_F(ContainerRunTest, AFailedLogFollowStillWatchesAndPolls) {
  // Losing the log costs the output but not the run: the start succeeds, and the exit watcher and
  // tick queries work without it.
  driver_->fail_logs("Logs failed: engine away");
  auto process = started();
  EXPECT_TRUE(process->is_running());
  console_->tps().mark_demand();
  EXPECT_TRUE(eventually([&] { return !driver_->calls_starting("attach tick query").empty(); }));
  driver_->crash(2);
  EXPECT_TRUE(ends_with_line("[wrapper] Minecraft server container exited"));
  EXPECT_TRUE(eventually([&] { return !process->is_running(); }));
  EXPECT_EQ(server::process::process_exit_code(*process), 2);
}

TEST_F(ContainerRunTest, AFailedContainerStartFailsWithTheDriversSentence) {
  driver_->fail_start("Create container failed: Docker responded with status code 404: No such image");
  auto process = manager();
  auto result = server::process::start_process(*process, services_);
  ASSERT_FALSE(result);
  // The driver's text is passed on as an Io error without added words.
  EXPECT_EQ(result.error().kind, server::process::ProcessError::Kind::Io);
  EXPECT_EQ(server::process::process_error_message(result.error()),
            "Create container failed: Docker responded with status code 404: No such image");
  EXPECT_FALSE(process->is_running());
  EXPECT_EQ(server::process::process_exit_code(*process), -1);
  // A container that never started has no log to follow.
  EXPECT_TRUE(driver_->calls_starting("logs").empty());
}

// The installers run on the host in the server folder: never while a
// container, which can rewrite what they load, runs there.
TEST_F(ContainerRunTest, NothingIsInstalledWhileTheContainerRunsOrCannotBeAskedAbout) {
  // If the engine cannot say whether a container is running, the start is refused before anything
  // is installed.
  driver_->fail_inspections(1'000'000);
  auto unanswered = manager();
  auto refused = server::process::start_process(*unanswered, services_);
  driver_->fail_inspections(0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(server::process::process_error_message(refused.error()), "Inspect failed: engine away");
  EXPECT_EQ(installer_->installs(), 0);
  EXPECT_TRUE(driver_->specs().empty());

  driver_->run_from_before();
  auto process = manager();
  ASSERT_TRUE(server::process::start_process(*process, services_));
  EXPECT_EQ(installer_->installs(), 0);
  // Taking over still goes through the driver's start, which leaves a running container running.
  EXPECT_EQ(driver_->specs().size(), 1U) << "the running container is taken over";
  EXPECT_TRUE(process->is_running());

  // Once it has stopped, the next start installs as ever.
  ASSERT_TRUE(server::process::stop_process(*process, services_.timings));
  ASSERT_TRUE(server::process::start_process(*process, services_));
  // The first install of the whole test, since neither earlier start reached the installer.
  EXPECT_EQ(installer_->installs(), 1);
}

TEST_F(ContainerRunTest, AServerFolderWithAColonCannotBeMounted) {
  const auto odd = dir_ / "in:stance" / "server";
  // The folder has to exist, so that the start fails over the colon and not over a missing path.
  // Docker's bind notation separates host and container paths with a colon.
  std::filesystem::create_directories(odd);
  auto launch = settings();
  launch.server_dir = odd;
  auto process = manager(launch);
  auto result = server::process::start_process(*process, services_);
  ASSERT_FALSE(result);
  EXPECT_EQ(server::process::process_error_message(result.error()),
            "The server folder " + std::filesystem::canonical(odd).string() +
                " contains a ':', which a container cannot mount; move the panel's data folder to a path without "
                "one to run this server in a container.");
  EXPECT_TRUE(driver_->specs().empty());
}

TEST_F(ContainerRunTest, AStreamLeftOpenAfterTheRunIsClosedOnceDrained) {
  // The sink outlives the container, so the queue never sees its sender close. The run's tasks
  // must end through the drain limit instead.
  driver_->keep_stream_open();
  auto process = started();
  ASSERT_TRUE(server::process::stop_process(*process, services_.timings));
  expect_tasks_end(*process);
  // A refused push is the reader's sign to stop; had it been accepted, the line would sit in a
  // queue that nobody empties.
  EXPECT_FALSE(driver_->emit("late output")) << "the reader is told that nobody listens any more";
  EXPECT_FALSE(has_line_containing(*console_, "late output"));
}

}  // namespace
}  // namespace dravik::tests
