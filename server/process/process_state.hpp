#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/fs/confined_path.hpp"

namespace dravik::server::process {

// The run state of one server, shared by the process manager, its tasks and
// the registry. Guarded by SharedProcessState::mutex, which is held only for
// one check or update, and always after the registry's lock.
struct ProcessState {
  // Standard input of a natively running child; absent before the first
  // native start and under the container driver. Writers check `running`.
  std::optional<core::fs::OwnedFd> stdin_pipe;
  // Wall-clock start of the current or last run; never cleared.
  std::optional<std::chrono::system_clock::time_point> started_at;
  std::int32_t exit_code = -1;  // -1: none
  bool running = false;
  bool stop_requested = false;

  // Start and stop coordination: one start at a time, a start waits for a
  // stop in progress, and a stop during a start cancels it.
  bool starting = false;
  // Within a start: the server software is being installed first.
  bool installing = false;
  bool stopping = false;
  bool start_cancelled = false;
  int pid = -1;                // of the current or last native child
  // Container runs: the stop saw the container end; the exit watcher looks at once.
  bool container_exit_seen = false;
  std::size_t live_tasks = 0;  // run tasks (pumps, poller, supervisor) still going
};

struct SharedProcessState {
  mutable std::mutex mutex;
  // Notified whenever a field above changes that somebody may wait for.
  mutable std::condition_variable changed;
  // One writer to the server's standard input at a time.
  std::timed_mutex stdin_turn;
  ProcessState state;
};

inline constexpr std::string_view kServerAlreadyRunning = "Server is already running";
inline constexpr std::string_view kServerNotRunning = "Server is not running";

// The error of the process operations; its text reaches the HTTP interface.
struct ProcessError {
  enum class Kind { AlreadyRunning, NotRunning, Message, Io };

  Kind kind = Kind::Message;
  std::string text;      // the sentence (Message) or the system's text (Io)
  std::error_code code;  // the system's error, for Io errors that came from one

  static ProcessError already_running();
  static ProcessError not_running();
  static ProcessError message(std::string sentence);
  static ProcessError io(std::error_code code);
  // An Io error known only by its sentence (an execution driver's).
  static ProcessError io_message(std::string sentence);
};

std::string process_error_message(const ProcessError& error);

}  // namespace dravik::server::process
