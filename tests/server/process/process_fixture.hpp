/*
 * Sets up process manager tests with a fake installer, short timings and launch settings inside a
 * test folder, and offers helpers that wait for what other threads do. A test gives the installer
 * to fast_services and may keep its own pointer, so it can hold, fail or release an installation
 * while a start is inside it. The helpers then watch the console, the pid and the run's tasks;
 * expect_tasks_end belongs after the run has been told to end.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/process/process_manager.hpp"
#include "server/process/process_start.hpp"
#include "server/process/process_timings.hpp"
#include "server/process/run_tasks.hpp"
#include "server/process/server_console.hpp"
#include "server/process/server_installer.hpp"
#include "tests/fixtures/fake_server_control.hpp"
#include "tests/fixtures/time_scale.hpp"

namespace dravik::tests {

// Installs nothing and runs the fake game server as java. A test may make
// the installation fail, or hold it until released or the start is cancelled.
class FakeInstaller : public server::process::ServerInstaller {
 public:
  // The longest wait between two looks at the cancel check. Cancelling does not notify released_,
  // so it has to be polled.
  static constexpr std::chrono::milliseconds kCancelPoll{10};

  std::expected<void, std::string> install_server(const std::filesystem::path&, const std::filesystem::path&,
                                                  const std::filesystem::path&, std::string_view,
                                                  const core::model::ModLoaderInfo&,
                                                  const server::process::CancelCheck& cancelled,
                                                  const server::process::InstallProgress& progress = {}) override {
    // The lock is held while progress and cancelled are called, so neither may call back into this
    // object, as the mutex is not recursive. During a hold only the timed wait below lets go of
    // it, which is how release and fail_with get in.
    std::unique_lock lock(mutex_);
    if (progress && !note_.empty()) progress(note_);
    // Counted before the hold, so wait_installs can see an installation that is still held. Failed
    // and cancelled ones count too.
    ++installs_;
    entered_.notify_all();
    // A hold that nobody releases ends after ten seconds, and the installation goes on as if
    // released.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (holding_ && std::chrono::steady_clock::now() < deadline) {
      if (cancelled && cancelled()) return std::unexpected(std::string("cancelled"));
      released_.wait_for(lock, kCancelPoll);
    }
    // Read after the hold, so a failure set while an installation is held still applies to it.
    if (!failure_.empty()) return std::unexpected(failure_);
    return {};
  }
  std::uint8_t required_java_major(std::string_view) const override { return 21; }
  std::filesystem::path find_java_executable(std::uint8_t) const override { return fake_java_executable(); }

  void fail_with(std::string sentence) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(sentence);
  }
  // Reported as the installation's one step, as a real installation would.
  void report(std::string note) {
    std::lock_guard lock(mutex_);
    note_ = std::move(note);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    // Notified once the lock is gone, so the woken thread can take the mutex at once.
    released_.notify_all();
  }
  // Waits until `count` installations have begun.
  bool wait_installs(int count) {
    std::unique_lock lock(mutex_);
    // The count runs from construction, so a second installation is awaited with 2, not 1. The
    // result is false if ten seconds pass first.
    return entered_.wait_for(lock, std::chrono::seconds(10), [&] { return installs_ >= count; });
  }
  int installs() const {
    std::lock_guard lock(mutex_);
    return installs_;
  }

 private:
  // Guards the counter, the flag and the two strings below; mutable so that installs can lock it
  // while const.
  mutable std::mutex mutex_;
  std::condition_variable entered_;
  std::condition_variable released_;
  int installs_ = 0;
  bool holding_ = false;
  std::string failure_;
  std::string note_;
};

// Short waits, so the whole stop sequence takes about three seconds.
inline server::process::ProcessTimings fast_timings() {
  server::process::ProcessTimings timings;
  timings.stop_poll_interval = std::chrono::milliseconds(20);
  // With the 20 ms interval above, 75 polls come to 1500 ms.
  timings.stop_poll_count = 75;
  timings.kill_poll_count = 100;
  timings.tps_first_delay = std::chrono::milliseconds(50);
  timings.tps_interval = std::chrono::milliseconds(100);
  timings.probe_timeout = std::chrono::milliseconds(500);
  timings.command_turn_wait = std::chrono::milliseconds(1000);
  timings.stdin_write_timeout = std::chrono::milliseconds(1000);
  // Both of these waits are longer than the whole stop sequence, so a start or stop that waits for
  // the other does not give up first.
  timings.start_waits_for_stop = std::chrono::milliseconds(8000);
  timings.stop_waits_for_start = std::chrono::milliseconds(8000);
  timings.supervisor_poll = std::chrono::milliseconds(10);
  timings.output_drain = std::chrono::milliseconds(1000);
  timings.restart_delay = std::chrono::milliseconds(10);
  return timings;
}

inline server::process::ProcessServices fast_services(std::shared_ptr<server::process::ServerInstaller> installer) {
  // Services not set here keep their defaults.
  server::process::ProcessServices services;
  services.installer = std::move(installer);
  services.timings = fast_timings();
  return services;
}

// The settings of a vanilla 1.20.4 test instance whose folders lie in `dir`
// (instance/server, instance/mods, cache).
inline server::process::LaunchSettings test_launch_settings(const std::filesystem::path& dir, std::uint16_t port,
                                                            std::string java_args) {
  server::process::LaunchSettings launch;
  launch.instance_id = "test";
  // Only paths are filled in; no folder is created here.
  launch.server_dir = dir / "instance" / "server";
  launch.server_jar = launch.server_dir / "server.jar";
  launch.mods_dir = dir / "instance" / "mods";
  launch.installers_cache_dir = dir / "cache";
  launch.minecraft_version = "1.20.4";
  launch.loader = {"vanilla", "", std::nullopt};
  launch.java_args = std::move(java_args);
  launch.internal_port = port;
  launch.external_port = 25565;
  return launch;
}

// Polls `done` until it holds or `timeout` (stretched by the suite's
// factor) passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, since the condition may have come true during the final sleep.
  return done();
}

inline bool has_line_containing(const server::process::ServerConsole& console, std::string_view needle) {
  // Searches the history the console has kept, so a line printed before the call matches too. The
  // needle must lie within a single line.
  for (const auto& line : console.recent_lines(server::process::ServerConsole::kHistoryCapacity)) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

inline bool console_shows(const server::process::ServerConsole& console, std::string_view needle,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  return eventually([&] { return has_line_containing(console, needle); }, timeout);
}

inline int pid_of(const server::process::ProcessManager& manager) {
  // Locks the state's own mutex, so the caller must not hold it already. The pid is a snapshot and
  // may be out of date once returned.
  std::lock_guard lock(manager.state()->mutex);
  return manager.state()->state.pid;
}

// Waits until the run's tasks have all ended, so nothing outlives the test.
inline void expect_tasks_end(const server::process::ProcessManager& manager) {
  // Tasks still running after ten seconds fail the test but do not leave it, so the code after the
  // call still runs.
  EXPECT_TRUE(server::process::wait_for_run_tasks(*manager.state(),
                                                  std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

}  // namespace dravik::tests
