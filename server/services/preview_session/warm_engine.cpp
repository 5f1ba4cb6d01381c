/*
 * Runs one engine as a child process with a console. start() spawns it and gives its output pipes
 * to two detached readers, which co-own the Shared block with the handle. The stdout reader raises
 * the ready flag at the start line, while write() feeds standard input under the input lock. end()
 * sends the stop text, ends the process, closes its input and only then tells the readers to
 * finish, waiting for them to count themselves out.
 */
#include "server/services/preview_session/warm_engine.hpp"

#include <sys/wait.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/log/logging.hpp"
#include "server/process/allowed_environment.hpp"
#include "server/process/output_lines.hpp"
#include "server/process/stdin_writer.hpp"
#include "server/services/preview/preview_worker.hpp"
#include "server/services/preview_session/session_log.hpp"

namespace dravik::server::services::preview_session {
namespace {

// One console write may wait this long for the engine to take its input.
constexpr std::chrono::seconds kEngineWriteWait{5};
// What is left of the engine's output once it has exited.
constexpr std::chrono::milliseconds kWarmOutputDrain{200};
// The readers end within their drain; this is the outer bound of the wait.
constexpr std::chrono::seconds kWarmReaderWait{5};

}  // namespace

// Held by shared_ptr in the handle and in both readers, so it outlives a dropped handle while a
// reader still runs. Where two locks are nested, process comes first and input or readers_mutex
// second; keep that order.
struct WarmEngine::Shared {
  std::string key;
  process::SpawnedChild child;
  std::atomic<bool> ready{false};
  std::atomic<bool> ending{false};
  std::mutex input;    // the engine's standard input
  std::mutex process;  // end() against end()
  // Guarded by process.
  bool ended = false;
  std::mutex readers_mutex;
  std::condition_variable readers_changed;
  int readers = 0;

  // The caller holds input. Once end() has emptied the pipe this answers broken_pipe, so a write
  // that comes late fails cleanly. The deadline is taken anew for each call, so three texts may
  // wait up to 5 s each.
  std::expected<void, std::error_code> write_locked(std::string_view text) {
    if (!child.stdin_pipe.valid()) return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    return process::write_all_before(child.stdin_pipe.get(), text, std::chrono::steady_clock::now() + kEngineWriteWait);
  }

  // made_ready belongs to the stdout reader's thread alone; it keeps a second matching line from
  // sending the gamerules again.
  void on_stdout_line(const std::string& line, bool& made_ready) {
    session_log()->info("[warm preview stdout] {}", line);
    if (made_ready || !preview::is_readiness_line(line)) return;
    made_ready = true;
    session_log()->info("[WarmSession] Instance '{}' warm server is READY for streaming!", key);
    ready.store(true);
    std::lock_guard lock(input);
    (void)write_locked(preview::kGameruleBlock);
  }

  void reader_done() {
    {
      // The count changes under the mutex, so end() cannot test it, miss the change and then sleep
      // through the notification.
      std::lock_guard lock(readers_mutex);
      --readers;
    }
    readers_changed.notify_all();
  }
};

std::expected<std::shared_ptr<WarmEngine>, std::string> WarmEngine::start(const preview::EngineCommand& command,
                                                                         std::string instance_key) {
  process::SpawnRequest spawn;
  spawn.program = command.program;
  spawn.args = command.args;
  spawn.working_dir = command.working_dir;
  spawn.environment = process::copy_allowed_environment(process::current_environment());
  auto child = process::spawn_child(spawn);
  if (!child) return std::unexpected(child.error().message());
  auto shared = std::make_shared<Shared>();
  shared->key = std::move(instance_key);
  shared->child = std::move(*child);
  // Set before either thread exists; a reader that finished at once would otherwise count down
  // from 0.
  shared->readers = 2;
  // The readers own what they read from; they end when the engine's pipes
  // close, or shortly after end() once the output stops.
  std::thread([shared] {
    bool made_ready = false;
    process::pump_output_lines(
        shared->child.stdout_pipe.get(), [&](std::string line) { shared->on_stdout_line(line, made_ready); },
        [&] { return shared->ending.load(); }, kWarmOutputDrain);
    session_log()->info("[WarmSession] Instance '{}' warm server stdout closed.", shared->key);
    shared->reader_done();
  }).detach();
  std::thread([shared] {
    process::pump_output_lines(
        shared->child.stderr_pipe.get(),
        [](std::string line) { session_log()->info("[warm preview stderr] {}", line); },
        [&] { return shared->ending.load(); }, kWarmOutputDrain);
    shared->reader_done();
  }).detach();
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<WarmEngine>(new WarmEngine(std::move(shared)));
}

WarmEngine::~WarmEngine() = default;

int WarmEngine::pid() const { return shared_->child.pid; }
int WarmEngine::pidfd() const { return shared_->child.pidfd.get(); }
bool WarmEngine::ready() const { return shared_->ready.load(); }

bool WarmEngine::exited() const {
  // Zeroed because WNOHANG makes waitid return 0 for a running child too; si_pid staying 0 is what
  // tells "still running" from "exited".
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // Reaped already (by end()): it has certainly exited.
    return errno == ECHILD;
  }
  return info.si_pid != 0;
}

std::expected<void, std::error_code> WarmEngine::write(const std::vector<std::string>& texts) {
  std::lock_guard lock(shared_->input);
  for (const auto& text : texts) {
    // Texts before the failing one have already gone to the engine.
    if (auto written = shared_->write_locked(text); !written) return written;
  }
  return {};
}

std::expected<void, std::error_code> WarmEngine::write(std::string_view text) {
  std::lock_guard lock(shared_->input);
  return shared_->write_locked(text);
}

// A second caller blocks on process until the first has finished, then finds ended set and
// returns.
void WarmEngine::end(std::chrono::milliseconds exit_wait) {
  std::lock_guard process_lock(shared_->process);
  if (shared_->ended) return;
  shared_->ended = true;
  {
    // Let go before the wait for the exit: the stdout reader may need this lock for the gamerules,
    // and it must keep draining the pipe meanwhile.
    std::lock_guard lock(shared_->input);
    (void)shared_->write_locked(preview::kStopSequence);
  }
  preview::end_engine(shared_->child, exit_wait);
  shared_->ready.store(false);
  {
    std::lock_guard lock(shared_->input);
    shared_->child.stdin_pipe = {};
  }
  // Raised only after the engine has been ended, so its shutdown output still reaches the log.
  shared_->ending.store(true);
  std::unique_lock lock(shared_->readers_mutex);
  shared_->readers_changed.wait_for(lock, kWarmReaderWait, [&] { return shared_->readers == 0; });
}

}  // namespace dravik::server::services::preview_session
