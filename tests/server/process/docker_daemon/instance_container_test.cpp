// Instances run in containers of the test run's own Docker daemon through
// the real Docker driver and the process layer, with the fake game server
// as the runtime image: readiness, console commands, the log of one run,
// stops, exits, re-creation and commands while stopped.
#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/process/docker_driver/docker_driver.hpp"
#include "server/process/process_stop.hpp"
#include "tests/fixtures/docker_daemon.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/process/process_fixture.hpp"

namespace dravik::tests {
namespace {

using namespace std::chrono_literals;
using server::process::LaunchSettings;
using server::process::ProcessManager;
using server::process::ServerConsole;

// Upper limit for waits that depend on a container: reaching readiness, console output arriving, a
// run ending by itself. Waits on the recorded stdin leave the limit to the helper's default.
constexpr auto kRunWait = 30s;

// Counts lines, not occurrences: a line holding the needle twice adds one. Only the console's
// history of kHistoryCapacity lines is searched, so a result of 0 speaks for that history alone.
std::size_t lines_containing(const ServerConsole& console, std::string_view needle) {
  const auto lines = console.recent_lines(ServerConsole::kHistoryCapacity);
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& line) { return line.find(needle) != std::string::npos; }));
}

// Compares whole lines, unlike lines_containing: "say hello" does not match a recorded "say hello
// from the panel".
bool recorded_stdin_has(const std::filesystem::path& folder, std::string_view command) {
  const auto lines = recorded_stdin(folder);
  return std::find(lines.begin(), lines.end(), command) != lines.end();
}

// Each test gets a fresh fixture, so its folder, port and container name are its own, while all
// runs started within one test share them. That sharing is what lets a second run meet the
// container of the first.
class InstanceContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = test_docker_daemon();
    // GTEST_SKIP returns from SetUp before daemon_ is assigned. TearDown still runs after a skip,
    // which is why it looks at daemon_.socket before calling docker.
    if (!found) GTEST_SKIP() << found.error();
    daemon_ = *found;
    // Has to be set before start(), which hands services_ to the process layer.
    services_.timings.container_watch_interval = 200ms;
    auto connected = server::process::docker::connect_docker_driver(daemon_.host());
    ASSERT_TRUE(connected) << connected.error();
    driver_ = *connected;
  }

  void TearDown() override {
    // Covers tests that an assertion ended while a run was still going. The result of the stop is
    // dropped because many runs are already stopped by now.
    for (const auto& manager : managers_) {
      (void)server::process::stop_process(*manager, services_.timings);
      expect_tasks_end(*manager);
    }
    // Removes by name and with force, after the managers are done with the container. The result
    // is ignored, since a test may end before it created one.
    if (!daemon_.socket.empty()) (void)run_docker(daemon_, {"rm", "--force", container()});
  }

  std::filesystem::path server_dir() const { return dir_ / "instance" / "server"; }
  std::string container() const { return "dravik-inst-" + id_; }

  // A manager of one run on a console of its own, the fake set up with `modes`.
  std::shared_ptr<ProcessManager> run(std::shared_ptr<ServerConsole> console, fake_server::Modes modes = {},
                                      std::string java_args = "-Xmx1G") {
    FakeServerSetup setup;
    setup.modes = std::move(modes);
    // Every run prepares the same folder again, so the modes of this run replace those of the run
    // before it.
    prepare_fake_server(server_dir(), setup);
    LaunchSettings launch = test_launch_settings(dir_.path(), port_, std::move(java_args));
    // The id names the container. Runs of one test use the same id and therefore address the same
    // container.
    launch.instance_id = id_;
    auto made = server::process::new_process_manager(launch, std::move(console), driver_);
    // Keeps the manager until TearDown can stop it, even if the test returns early.
    managers_.push_back(made);
    return made;
  }

  // Returns void because ASSERT_TRUE leaves the function by a plain return. On success the fake is
  // ready to take commands, which the tests rely on before they type one.
  void start(ProcessManager& process) {
    auto started = server::process::start_process(process, services_);
    ASSERT_TRUE(started) << server::process::process_error_message(started.error());
    ASSERT_TRUE(eventually([&] { return process.console()->players().ready(); }, kRunWait))
        << "the fake never reported Done";
  }

  // A stop that fails is a test failure here, whereas TearDown ignores it.
  void stop(ProcessManager& process) {
    auto stopped = server::process::stop_process(process, services_.timings);
    ASSERT_TRUE(stopped) << server::process::process_error_message(stopped.error());
    expect_tasks_end(process);
  }

  // The format is a Go template that docker evaluates. A failed call yields a fixed text instead
  // of an empty one, so a comparison with an expected value shows the cause.
  std::string inspect(std::string_view format) {
    auto result = run_docker(daemon_, {"inspect", "--format", std::string(format), container()});
    return result && result->exit_code == 0 ? result->out : "inspect failed";
  }

  // Returns the whole entry with its "JAVA_OPTS=" prefix, or an empty string if none was recorded,
  // which then fails the callers' prefix checks.
  std::string java_opts_record() const {
    for (const auto& entry : recorded_env(server_dir())) {
      if (entry.starts_with("JAVA_OPTS=")) return entry;
    }
    return {};
  }

  TestDockerDaemon daemon_;
  std::shared_ptr<server::process::ExecutionDriver> driver_;
  TempDir dir_;
  // The random number keeps containers of parallel or aborted test runs apart: 123 gives the id
  // "dockertest123" and the container "dravik-inst-dockertest123".
  std::string id_ = "dockertest" + std::to_string(std::random_device{}());
  std::uint16_t port_ = pick_free_port();
  // Must stay above services_: members are initialised in the order of declaration, and services_
  // is built from this pointer.
  std::shared_ptr<FakeInstaller> installer_ = std::make_shared<FakeInstaller>();
  server::process::ProcessServices services_ = fast_services(installer_);
  std::vector<std::shared_ptr<ProcessManager>> managers_;
};

TEST_F(InstanceContainerTest, ReachesReadinessTakesCommandsAndStopsWith143) {
  auto console = server::process::new_server_console(std::nullopt);
  auto process = run(console);
  start(*process);

  EXPECT_TRUE(process->is_running());
  EXPECT_TRUE(has_line_containing(*console, "[wrapper] Starting Minecraft server container on internal port " +
                                                std::to_string(port_)));
  EXPECT_EQ(inspect("{{.State.Running}}"), "true");
  // rfind with position 0 is a prefix test. The space after "-Xmx1G" makes sure the heap option
  // ends there and that more options follow.
  EXPECT_EQ(java_opts_record().rfind("JAVA_OPTS=-Xmx1G ", 0), 0U) << java_opts_record();

  ASSERT_TRUE(server::process::send_command(*process, "say hello from the panel", services_.timings));
  EXPECT_TRUE(console_shows(*console, "[Server] hello from the panel", kRunWait));
  EXPECT_TRUE(eventually([&] { return recorded_stdin_has(server_dir(), "say hello from the panel"); }));
  // The "[Server] " tag is part of the needle, so an echo of the typed "say hello from the panel"
  // would not be counted.
  EXPECT_EQ(lines_containing(*console, "[Server] hello from the panel"), 1U) << "each log line reaches the console once";
  EXPECT_EQ(lines_containing(*console, "Done ("), 1U);
  EXPECT_EQ(lines_containing(*console, "Starting minecraft server version"), 1U);

  stop(*process);
  EXPECT_FALSE(process->is_running());
  // 143 is 128 + 15, the usual code for a process ended by SIGTERM (signal 15). The next check
  // wants the same number from the engine itself.
  EXPECT_EQ(server::process::process_exit_code(*process), 143) << "SIGTERM from the engine, as PID 1";
  EXPECT_EQ(inspect("{{.State.Running}} {{.State.ExitCode}}"), "false 143");
  EXPECT_TRUE(has_line_containing(*console, "All dimensions are saved")) << "the server shut down in order";
}

TEST_F(InstanceContainerTest, ReportsTheRealExitCodeOfARunThatEndsByItself) {
  struct Case {
    const char* name;
    fake_server::Modes modes;
    const char* command;  // typed once the server is ready; null: none
    int exit_code;
  };
  fake_server::Modes crash;
  crash.crash_after_ms = 1500;
  fake_server::Modes stop_with_42;
  stop_with_42.exit_code = 42;
  // 1 and 42 both differ from the 143 of a stop by signal, and 42 is set by the test, so a code
  // made up on the way would not pass.
  for (const auto& each : {Case{"crash", crash, nullptr, 1}, Case{"stop typed", stop_with_42, "stop", 42}}) {
    SCOPED_TRACE(each.name);
    auto console = server::process::new_server_console(std::nullopt);
    auto process = run(console, each.modes);
    start(*process);
    if (each.command != nullptr) {
      ASSERT_TRUE(server::process::send_command(*process, each.command, services_.timings));
    }

    // No stop is requested here. The process layer has to notice by itself that the container
    // ended.
    ASSERT_TRUE(eventually([&] { return !process->is_running(); }, kRunWait));
    EXPECT_EQ(server::process::process_exit_code(*process), each.exit_code);
    EXPECT_EQ(inspect("{{.State.ExitCode}}"), std::to_string(each.exit_code));
    expect_tasks_end(*process);
  }
}

TEST_F(InstanceContainerTest, ASecondRunShowsOnlyItsOwnOutputAndKeepsItsContainer) {
  auto first_console = server::process::new_server_console(std::nullopt);
  auto first = run(first_console);
  start(*first);
  ASSERT_TRUE(server::process::send_command(*first, "say marker of the first run", services_.timings));
  ASSERT_TRUE(console_shows(*first_console, "[Server] marker of the first run", kRunWait));
  stop(*first);
  // Read after the stop, when the container still exists. The second run is compared against this
  // id.
  const auto container_id = inspect("{{.Id}}");

  auto second_console = server::process::new_server_console(std::nullopt);
  auto second = run(second_console);
  start(*second);
  ASSERT_TRUE(server::process::send_command(*second, "say marker of the second run", services_.timings));
  // Waiting for the marker first means that the counts below are taken once the second run's
  // output has reached the console.
  ASSERT_TRUE(console_shows(*second_console, "[Server] marker of the second run", kRunWait));

  // The same id also gives the next check its weight: the first run's output belongs to this very
  // container, yet must not show up.
  EXPECT_EQ(inspect("{{.Id}}"), container_id) << "the same settings keep the container";
  EXPECT_EQ(lines_containing(*second_console, "marker of the first run"), 0U) << "nothing of the earlier run";
  EXPECT_EQ(lines_containing(*second_console, "Done ("), 1U);
  EXPECT_EQ(lines_containing(*second_console, "Starting minecraft server version"), 1U);
  EXPECT_EQ(lines_containing(*second_console, "[Server] marker of the second run"), 1U);
}

// The Engine logs a last line without a line feed after the exit time it
// records; none of it may open the next run's console.
TEST_F(InstanceContainerTest, RunsEndingWithoutALineFeedLeaveNothingInTheNextRunsConsole) {
  // With single-digit run numbers the needle "of run 1" cannot match a later run by accident, as
  // it would match "of run 10".
  constexpr int kRuns = 4;  // three restarts
  for (int run_number = 1; run_number <= kRuns; ++run_number) {
    SCOPED_TRACE(fmt::format("run {}", run_number));
    fake_server::Modes modes;
    modes.last_words = fmt::format("unterminated last words of run {}", run_number);
    auto console = server::process::new_server_console(std::nullopt);
    auto process = run(console, modes);
    start(*process);
    const std::string marker = fmt::format("say marker of run {}", run_number);
    ASSERT_TRUE(server::process::send_command(*process, marker, services_.timings));
    ASSERT_TRUE(console_shows(*console, fmt::format("[Server] marker of run {}", run_number), kRunWait));
    // The needle "of run N" fits both the marker and the last words of run N, so either of them
    // leaking from an earlier run is caught. The first run has nothing to compare.
    for (int earlier = 1; earlier < run_number; ++earlier) {
      EXPECT_EQ(lines_containing(*console, fmt::format("of run {}", earlier)), 0U)
          << "a line of run " << earlier << " in the console of run " << run_number;
    }
    EXPECT_EQ(lines_containing(*console, "Starting minecraft server version"), 1U);
    EXPECT_EQ(lines_containing(*console, "Done ("), 1U);
    stop(*process);
  }
}

TEST_F(InstanceContainerTest, IsCreatedAnewWhenItsHeapChanges) {
  auto first = run(server::process::new_server_console(std::nullopt), {}, "-Xmx1G");
  start(*first);
  stop(*first);
  const auto container_id = inspect("{{.Id}}");
  // Kept as text, because only a difference to the second container's limit matters and not the
  // amount.
  const auto memory = inspect("{{.HostConfig.Memory}}");

  auto second = run(server::process::new_server_console(std::nullopt), {}, "-Xmx2G");
  start(*second);

  // A new id shows that the container was replaced and not merely updated in place.
  EXPECT_NE(inspect("{{.Id}}"), container_id);
  EXPECT_NE(inspect("{{.HostConfig.Memory}}"), memory) << "the limits follow the heap";
  EXPECT_EQ(java_opts_record().rfind("JAVA_OPTS=-Xmx2G ", 0), 0U) << java_opts_record();
}

TEST_F(InstanceContainerTest, RefusesACommandWhileStoppedAndNothingReachesTheNextRun) {
  auto first = run(server::process::new_server_console(std::nullopt));
  start(*first);
  stop(*first);

  // The manager of the stopped run is used on purpose: the command must fail at once with a
  // message and must not be queued.
  auto refused = server::process::send_command(*first, "say typed while stopped", services_.timings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(server::process::process_error_message(refused.error()), "Server is not running");

  auto second_console = server::process::new_server_console(std::nullopt);
  auto second = run(second_console);
  start(*second);
  // Bytes left for the container would come before this command.
  ASSERT_TRUE(server::process::send_command(*second, "say typed in the second run", services_.timings));
  // Once this later command is recorded, anything queued earlier would be recorded too, so the two
  // checks for its absence below do not come too soon.
  ASSERT_TRUE(eventually([&] { return recorded_stdin_has(server_dir(), "say typed in the second run"); }));
  EXPECT_FALSE(recorded_stdin_has(server_dir(), "say typed while stopped"));
  EXPECT_EQ(lines_containing(*second_console, "typed while stopped"), 0U);
}

}  // namespace
}  // namespace dravik::tests
