#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "server/process/child_spawn.hpp"
#include "server/services/preview/engine_command.hpp"

namespace dravik::server::services::preview_session {

// One running warm engine: its console (the input lock keeps each caller's
// commands together) and its process. Two reader threads echo its output
// into the log; the standard output one makes the engine ready on its start
// line and sends the gamerules. Both decode lossily, so stray bytes never
// end a reader. Dropping the handle does not kill the engine: end() does.
class WarmEngine {
 public:
  // Starts the command; the error is the system's sentence.
  static std::expected<std::shared_ptr<WarmEngine>, std::string> start(const preview::EngineCommand& command,
                                                                      std::string instance_key);
  ~WarmEngine();
  WarmEngine(const WarmEngine&) = delete;
  WarmEngine& operator=(const WarmEngine&) = delete;

  int pid() const;
  int pidfd() const;
  bool ready() const;
  // True once the process has exited (it is not reaped by asking).
  bool exited() const;

  // Writes the texts in order, each whole, with no other write between
  // them; stops at the first error.
  std::expected<void, std::error_code> write(const std::vector<std::string>& texts);
  std::expected<void, std::error_code> write(std::string_view text);

  // Sends the stop sequence in one write, waits up to `exit_wait` for the
  // exit, kills the engine when it is still there, reaps it, and lets the
  // readers finish. Not ready afterwards. Blocking; idempotent.
  void end(std::chrono::milliseconds exit_wait);

  struct Shared;

 private:
  explicit WarmEngine(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace dravik::server::services::preview_session
