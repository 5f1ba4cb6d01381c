// A server's life with the fake game server as java: start, console, trackers,
// commands, stops of every kind, and the overlaps of starts and stops.
#include <algorithm>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "server/process/process_stop.hpp"
#include "tests/fixtures/loopback_listener.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/log_capture.hpp"
#include "tests/server/process/process_fixture.hpp"

namespace dravik::tests {
namespace {

using namespace std::chrono_literals;
using server::process::LaunchSettings;
using server::process::ProcessManager;
using server::process::ProcessServices;

// Gives a test its own temporary directory, port, installer and console, and keeps every manager
// made through manager() so that TearDown can stop its server even when the test body left early
// on a failed assertion.
class ProcessRunTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The result of the stop is dropped because many tests end with the server already stopped,
    // crashed or never started, and stopping such a manager does nothing.
    for (const auto& manager : managers_) {
      (void)server::process::stop_process(*manager, services_.timings);
      expect_tasks_end(*manager);
    }
  }

  // Must name the same directory that the launch settings point to: the fake is prepared here, and
  // its recorded arguments and input are read back from here.
  std::filesystem::path server_dir() const { return dir_ / "instance" / "server"; }

  LaunchSettings settings() const { return test_launch_settings(dir_.path(), port_, "-Xmx1G"); }

  // Prepares the fake's directory before building the manager, with the modes that decide how the
  // fake misbehaves. Without a launch argument the fixture's settings() are used. The manager is
  // also kept in managers_, so letting go of the returned pointer alone does not destroy it.
  // Managers made in one test share the port, the directory and the console.
  std::shared_ptr<ProcessManager> manager(fake_server::Modes modes = {}, std::optional<LaunchSettings> launch = {}) {
    FakeServerSetup setup;
    setup.port = port_;
    setup.modes = std::move(modes);
    prepare_fake_server(server_dir(), setup);
    auto made = server::process::new_process_manager(launch.value_or(settings()), console_, nullptr);
    managers_.push_back(made);
    return made;
  }

  // Returns void because gtest's fatal assertions need that. A failed one leaves this helper, not
  // the test that called it.
  void start(ProcessManager& process) {
    auto started = server::process::start_process(process, services_);
    ASSERT_TRUE(started) << server::process::process_error_message(started.error());
    // A successful start_process does not yet mean the game is up. Readiness comes from the player
    // tracker, which turns ready when it sees the "Done" line on the console, so the tests can
    // send commands or stops right after this.
    ASSERT_TRUE(eventually([&] { return console_->players().ready(); })) << "the fake never reported Done";
  }

  std::string last_line() const {
    auto lines = console_->recent_lines(1);
    return lines.empty() ? std::string() : lines.back();
  }

  TempDir dir_;
  std::uint16_t port_ = pick_free_port();
  std::shared_ptr<FakeInstaller> installer_ = std::make_shared<FakeInstaller>();
  // Built from installer_, so it must stay declared after it. Tests steer the installation through
  // installer_ while start_process gets it through these services.
  ProcessServices services_ = fast_services(installer_);
  std::shared_ptr<server::process::ServerConsole> console_ = server::process::new_server_console(std::nullopt);
  // Declared last and therefore destroyed first, while the console and the temporary directory
  // still exist.
  std::vector<std::shared_ptr<ProcessManager>> managers_;
};

TEST_F(ProcessRunTest, StartsWithTheLaunchCommandAndStopsGracefully) {
  // Set up before the start, because the "Launching:" line checked below is logged during it.
  LogCapture logs;
  auto process = manager();
  start(*process);

  EXPECT_TRUE(process->is_running());
  EXPECT_TRUE(has_line_containing(
      *console_, "[wrapper] Starting Minecraft server on internal port " + std::to_string(port_) + " (public port 25565)"));
  const auto args = recorded_args(server_dir());
  ASSERT_FALSE(args.empty());
  // The first recorded entry is skipped and the rest compared as a whole, so an extra, missing or
  // reordered argument fails. The assertion above keeps begin() + 1 valid.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
            (std::vector<std::string>{"-Xmx1G", "-jar", (server_dir() / "server.jar").string(), "nogui", "--port",
                                      std::to_string(port_)}));
  EXPECT_NE(logs.lines().find("Launching: " + fake_java_executable().string() + " -Xmx1G -jar"), std::string::npos);

  ASSERT_TRUE(server::process::stop_process(*process, services_.timings));
  EXPECT_FALSE(process->is_running());
  EXPECT_EQ(server::process::process_exit_code(*process), 0);
  EXPECT_EQ(last_line(), "[wrapper] Minecraft server stopped (exit code 0)");
  // An exact match also shows that no tick query was sent: nobody marked demand for statistics
  // during this run.
  EXPECT_EQ(recorded_stdin(server_dir()), std::vector<std::string>{"stop"});
  // The stop notice comes before the server's own shutdown output.
  const auto lines = console_->recent_lines(1000);
  const auto notice = std::find(lines.begin(), lines.end(), "[wrapper] Stopping Minecraft server...");
  ASSERT_NE(notice, lines.end());
  // The search starts at the notice and not at the first line, so a match proves the order of the
  // two.
  EXPECT_TRUE(std::any_of(notice, lines.end(),
                          [](const std::string& line) { return line.find("Stopping the server") != std::string::npos; }));
  EXPECT_EQ(logs.lines().find("force killing"), std::string::npos);
  EXPECT_FALSE(console_->players().ready()) << "the end of a run resets the trackers";
}

TEST_F(ProcessRunTest, ForceKillsAServerThatIgnoresStop) {
  LogCapture logs;
  fake_server::Modes modes;
  // The fake stays alive after "stop", which makes stop_process use up its grace time and kill it.
  // A killed server has no exit code of its own and is reported as -1.
  modes.ignore_stop = true;
  auto process = manager(modes);
  start(*process);

  ASSERT_TRUE(server::process::stop_process(*process, services_.timings));
  EXPECT_FALSE(process->is_running());
  EXPECT_NE(logs.lines().find("WARN dravik_server::process: Server did not stop gracefully, force killing"),
            std::string::npos);
  EXPECT_EQ(last_line(), "[wrapper] Minecraft server stopped (exit code -1)");
  EXPECT_EQ(server::process::process_exit_code(*process), -1);
}

TEST_F(ProcessRunTest, RecordsACrashWithItsExitCode) {
  LogCapture logs;
  fake_server::Modes modes;
  // The delay has to leave start() time to see the tracker ready, since the end of a run resets
  // the trackers.
  modes.crash_after_ms = 300;
  auto process = manager(modes);
  start(*process);

  // Nobody calls stop_process here, so the end of the process has to be noticed by the run itself,
  // some time after the crash.
  ASSERT_TRUE(eventually([&] { return !process->is_running(); }));
  EXPECT_EQ(server::process::process_exit_code(*process), 1);
  EXPECT_EQ(last_line(), "[wrapper] Minecraft server exited unexpectedly with code 1");
  EXPECT_TRUE(has_line_containing(*console_, "java.lang.RuntimeException: Simulated crash")) << "standard error is captured";
  EXPECT_NE(logs.lines().find("WARN dravik_server::process: Minecraft server exited with code 1"), std::string::npos);
  // Stopping a server that is gone does nothing.
  const auto before = console_->recent_lines(1000).size();
  EXPECT_TRUE(server::process::stop_process(*process, services_.timings));
  EXPECT_EQ(console_->recent_lines(1000).size(), before);
}

TEST_F(ProcessRunTest, DroppingTheManagerKillsItsServer) {
  auto process = manager();
  start(*process);
  // Taken before the manager goes away, since the wait for the run's tasks at the end still needs
  // it.
  auto state = process->state();
  // The fixture and the local pointer both own the manager. Both must let go before it is
  // destroyed.
  managers_.clear();
  process.reset();

  // No stop was requested, so the kill is worded as an unexpected exit. After stop_process the
  // same code -1 reads "stopped (exit code -1)".
  EXPECT_TRUE(console_shows(*console_, "[wrapper] Minecraft server exited unexpectedly with code -1"));
  EXPECT_TRUE(server::process::wait_for_run_tasks(*state, std::chrono::steady_clock::now() + 10s));
}

TEST_F(ProcessRunTest, CommandsReachStandardInputOneLineAtATime) {
  auto process = manager();
  start(*process);

  ASSERT_TRUE(server::process::send_command(*process, "list", services_.timings));
  // Waiting for the answer also makes sure the fake has read "list" before its recorded input is
  // compared below.
  EXPECT_TRUE(console_shows(*console_, "There are 0 of a max of 20 players online"));
  // Written as it is, this text would reach the game as two commands, the second being "op Steve".
  // It is refused whole, and so is a lone carriage return at the end of a line.
  auto refused = server::process::send_command(*process, "say hi\nop Steve", services_.timings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(server::process::process_error_message(refused.error()), server::process::kOneCommandPerLine);
  EXPECT_FALSE(server::process::send_command(*process, "say hi\r", services_.timings));
  // Shows that the refused commands were not written in part either: not even "say hi" arrived.
  EXPECT_EQ(recorded_stdin(server_dir()), std::vector<std::string>{"list"});

  ASSERT_TRUE(server::process::stop_process(*process, services_.timings));
  auto stopped = server::process::send_command(*process, "list", services_.timings);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(server::process::process_error_message(stopped.error()), "Server is not running");
}

TEST_F(ProcessRunTest, ConsoleKeepsHistoryAndFansOutLive) {
  // Both subscribe before the start, because a subscriber is sent just the lines pushed after it
  // joined.
  auto first = console_->subscribe();
  auto second = console_->subscribe();
  auto process = manager();
  start(*process);

  // The first subscriber is read to its "Done" line before the second is touched. The second must
  // still find that line, so reading from one takes nothing from the other.
  for (auto* subscriber : {first.get(), second.get()}) {
    bool saw_done = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!saw_done && std::chrono::steady_clock::now() < deadline) {
      auto received = subscriber->receive_until(deadline);
      // Anything received that is not a line is passed over, and the loop goes on until the
      // deadline.
      if (auto* line = std::get_if<std::string>(&received)) saw_done = line->find("Done (") != std::string::npos;
    }
    EXPECT_TRUE(saw_done);
  }
  EXPECT_TRUE(has_line_containing(*console_, "Done ("));
  console_->clear_history();
  EXPECT_TRUE(console_->recent_lines(10).empty());
}

TEST_F(ProcessRunTest, PollsTicksOnlyWhileStatisticsAreWanted) {
  auto process = manager();
  start(*process);
  // A fixed sleep, because there is no event to wait for when the point is that nothing happens.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(recorded_stdin(server_dir()).empty()) << "no query without demand";

  console_->tps().mark_demand();
  // While no reading is known, a probe latency below 35 ms already yields an estimated 20.0. This
  // value alone therefore does not prove that a query was answered, and the recorded input is
  // checked separately further down.
  ASSERT_TRUE(eventually([&] { return console_->tps().snapshot().current_tps.has_value(); }));
  EXPECT_EQ(console_->tps().snapshot().current_tps, 20.0);
  EXPECT_TRUE(console_->tps().snapshot().probe_latency_ms.has_value());
  EXPECT_FALSE(has_line_containing(*console_, "Target tick rate")) << "the answers stay out of the console";
  // The query is on record once the poller has written it.
  ASSERT_TRUE(eventually([&] { return !recorded_stdin(server_dir()).empty(); }));
  EXPECT_EQ(recorded_stdin(server_dir()).front(), "tick query");
}

TEST_F(ProcessRunTest, TracksPlayersJoiningAndLeaving) {
  auto process = manager();
  start(*process);
  {
    auto player = FakePlayer::join(port_, "Alex", 5s);
    ASSERT_TRUE(player) << player.error().message;
    // The tracker learns of the player from the server's output, which may arrive after join() has
    // returned, so both the arrival and the departure are polled.
    ASSERT_TRUE(eventually([&] { return console_->players().online_names() == std::vector<std::string>{"Alex"}; }));
    player->leave();
    EXPECT_TRUE(eventually([&] { return console_->players().online_count() == 0; }));
  }
}

TEST_F(ProcessRunTest, SurvivesInvalidUtf8AndOutputWithoutNewlines) {
  fake_server::Modes modes;
  modes.invalid_utf8 = true;
  // More than three times the 64 KiB allowed for one line: 200000 / 65536 is about 3.05, so the
  // run has to be cut into at least four console lines.
  modes.unterminated_bytes = 200'000;
  auto process = manager(modes);
  start(*process);

  // The three bytes are U+FFFD, the replacement character, in UTF-8: the bad input is replaced and
  // the line is kept.
  ASSERT_TRUE(console_shows(*console_, "Invalid UTF-8 follows: \xEF\xBF\xBD"));
  ASSERT_TRUE(eventually([&] {
    std::size_t total = 0;
    for (const auto& line : console_->recent_lines(1000)) {
      // Counts lines made of nothing but 'x', so ordinary output that happens to contain the
      // letter does not disturb the sum. The total must match exactly, which shows that no byte is
      // lost or repeated where the run is cut.
      if (!line.empty() && line.find_first_not_of('x') == std::string::npos) total += line.size();
    }
    return total == 200'000;
  }));
  for (const auto& line : console_->recent_lines(1000)) EXPECT_LE(line.size(), 64u * 1024u);
  // Capture goes on after both.
  ASSERT_TRUE(server::process::send_command(*process, "list", services_.timings));
  EXPECT_TRUE(console_shows(*console_, "There are 0 of a max of 20 players online"));
}

TEST_F(ProcessRunTest, ForcesPortAndLoopbackBindOverHandEditedProperties) {
  auto process = manager();
  dir_.write("instance/server/server.properties",
             "motd=Kept\n"
             "server\\u002Dip = 0.0.0.0\n"
             "server-port:1\n"
             "  server-\\\n"
             "     ip 0.0.0.0\r"
             "server\\-ip=::\r\n"
             "# server-ip=comment stays\n");
  start(*process);

  // Every spelling of the forced keys is gone, and one entry for each is appended at the end,
  // without a final newline. Other lines keep their text and order.
  EXPECT_EQ(read_file(server_dir() / "server.properties"),
            "motd=Kept\n# server-ip=comment stays\nserver-port=" + std::to_string(port_) + "\nserver-ip=127.0.0.1");
  // The file asked for port 1, so an answer here shows that the fake really serves on port_.
  EXPECT_TRUE(query_fake_status(port_, 2s));
}

// The game would exit at once on a port another program holds: the start is
// refused with the port's sentence, and nothing is launched.
TEST_F(ProcessRunTest, AnInternalPortAnotherProgramHoldsRefusesTheStart) {
  struct Case {
    const char* instance_id;
    std::string sentence;
  };
  const Case cases[] = {
      {"test", "Internal port {} of instance 'Test' is in use by another program; free the port and start again."},
      {"legacy", "Game port {} of the panel's own server is in use by another program; free the port or change mcPort "
                 "in config.json."},
  };
  // Takes the fixture's port and holds it through both cases, so each start finds it in use.
  LoopbackListener other_program(port_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instance_id);
    auto launch = settings();
    // The id decides the wording: "legacy" means the panel's own server, whose port is changed in
    // config.json, while another id is reported by the instance's name.
    launch.instance_id = c.instance_id;
    launch.name = "Test";
    auto process = manager({}, launch);
    auto started = server::process::start_process(*process, services_);
    ASSERT_FALSE(started);
    // The sentence is chosen at run time, so fmt::runtime is needed to skip the compile-time
    // format check. The {} becomes the port.
    EXPECT_EQ(server::process::process_error_message(started.error()),
              fmt::format(fmt::runtime(c.sentence), port_));
    EXPECT_FALSE(process->is_running());
    EXPECT_EQ(process->started_at(), std::nullopt);
    EXPECT_TRUE(recorded_args(server_dir()).empty()) << "java never ran";
  }
}

TEST_F(ProcessRunTest, ConcurrentStartsLaunchOneServer) {
  auto process = manager();
  // Keeps the first start inside the installation. Waiting for one install before the second start
  // settles which of the two came first.
  installer_->hold();
  std::expected<void, server::process::ProcessError> first;
  std::thread starter([&] { first = server::process::start_process(*process, services_); });
  ASSERT_TRUE(installer_->wait_installs(1));

  // Has to return while the first start is still held: the release comes after it on this same
  // thread, so a second start that waited its turn would hang the test.
  auto second = server::process::start_process(*process, services_);
  installer_->release();
  starter.join();

  ASSERT_TRUE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(server::process::process_error_message(second.error()), "Server is already running");
  // The second start was refused before it reached the installer.
  EXPECT_EQ(installer_->installs(), 1);
  auto third = server::process::start_process(*process, services_);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind, server::process::ProcessError::Kind::AlreadyRunning);
}

TEST_F(ProcessRunTest, AStartDuringAStopWaitsForIt) {
  fake_server::Modes modes;
  // Stretches the stop until the force kill, which leaves time for the start to fall inside it.
  modes.ignore_stop = true;
  auto process = manager(modes);
  start(*process);
  const int first_pid = pid_of(*process);

  std::thread stopper([&] { EXPECT_TRUE(server::process::stop_process(*process, services_.timings)); });
  // Waits for the flag under the state's mutex, so the start below surely meets a stop in progress
  // and not one that has yet to begin.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(process->state()->mutex);
    return process->state()->state.stopping;
  }));
  auto restarted = server::process::start_process(*process, services_);
  stopper.join();

  ASSERT_TRUE(restarted) << server::process::process_error_message(restarted.error());
  EXPECT_TRUE(process->is_running());
  EXPECT_NE(pid_of(*process), first_pid);
  // Signal 0 delivers nothing and merely asks whether the process exists. A child that has exited
  // but was not waited for still counts as existing, so failure here means it was reaped as well.
  EXPECT_NE(::kill(first_pid, 0), 0) << "the first server is gone before the second starts";
}

TEST_F(ProcessRunTest, AStopDuringAStartCancelsIt) {
  auto process = manager();
  installer_->hold();
  std::expected<void, server::process::ProcessError> started;
  std::thread starter([&] { started = server::process::start_process(*process, services_); });
  ASSERT_TRUE(installer_->wait_installs(1));

  // Stopping succeeds although no server was ever launched: ending the pending start is enough. It
  // runs on its own thread so that the flag can be watched from here.
  std::thread stopper([&] { EXPECT_TRUE(server::process::stop_process(*process, services_.timings)); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(process->state()->mutex);
    return process->state()->state.start_cancelled;
  }));
  // Never released: the cancel alone ends the installation.
  starter.join();
  stopper.join();

  ASSERT_FALSE(started);
  EXPECT_EQ(server::process::process_error_message(started.error()), server::process::kStartCancelled);
  EXPECT_FALSE(process->is_running());
  EXPECT_TRUE(recorded_args(server_dir()).empty()) << "no server was launched";
}

// One start that must be refused. The change is applied to the settings before the manager is
// built from them. The name is also the test's suffix and picks out the installer case. The
// expected text is a prefix, because some sentences go on with details such as a path.
struct RefusedLaunch {
  const char* name;
  std::function<void(LaunchSettings&, const std::filesystem::path&)> change;
  std::string expected_start;
};

// Adds a parameter to the existing fixture, so these cases share its helpers and its TearDown.
class RefusedLaunchTest : public ProcessRunTest, public ::testing::WithParamInterface<RefusedLaunch> {};

TEST_P(RefusedLaunchTest, FailsWithItsSentenceAndLaunchesNothing) {
  auto launch = settings();
  GetParam().change(launch, server_dir());
  auto process = manager({}, launch);
  // Clears any earlier record, so that an empty result below means this start launched nothing.
  // Removing a file that does not exist is not an error.
  std::filesystem::remove(server_dir() / "fake-server-args.txt");
  // The std::string on one side makes this compare text and not two pointers. This case leaves the
  // settings alone and fails through the installer.
  if (GetParam().name == std::string("installer")) installer_->fail_with("Could not download the server");

  auto started = server::process::start_process(*process, services_);
  ASSERT_FALSE(started);
  EXPECT_TRUE(server::process::process_error_message(started.error()).starts_with(GetParam().expected_start))
      << server::process::process_error_message(started.error());
  EXPECT_FALSE(process->is_running());
  EXPECT_TRUE(recorded_args(server_dir()).empty());
}

// The two port cases lie on either side of the valid range, 1 to 65535. The last argument turns
// the name into the test's suffix, so names must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedLaunchTest,
    ::testing::Values(
        RefusedLaunch{"installer", [](LaunchSettings&, const std::filesystem::path&) {}, "Could not download the server"},
        RefusedLaunch{"missing_jar",
                      [](LaunchSettings& s, const std::filesystem::path& dir) { s.server_jar = dir / "other.jar"; },
                      "No server.jar found at "},
        RefusedLaunch{"forge_without_args_file",
                      [](LaunchSettings& s, const std::filesystem::path&) { s.loader = {"Forge", "47.2.0", {}}; },
                      "Forge/NeoForge server args file not found after installation"},
        RefusedLaunch{"java_agent",
                      [](LaunchSettings& s, const std::filesystem::path&) { s.java_args = "-Xmx1G -javaagent:evil.jar"; },
                      "javaArgs contain an invalid heap size or a forbidden JVM flag"},
        RefusedLaunch{"port_zero", [](LaunchSettings& s, const std::filesystem::path&) { s.internal_port = 0; },
                      "The internal port 0 is outside 1-65535."},
        RefusedLaunch{"port_too_high", [](LaunchSettings& s, const std::filesystem::path&) { s.internal_port = 70000; },
                      "The internal port 70000 is outside 1-65535."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dravik::tests
