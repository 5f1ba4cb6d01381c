/*
 * Sends bytes to the server's standard input using two locks with different jobs. The stdin_turn
 * lock is held for the whole call, so writers go one after another, while shared.mutex covers only
 * the moments when the pipe leaves the state and returns to it. In between, the bytes go out by
 * alternating write and poll until none are left or the deadline passes.
 */
#include "server/process/stdin_writer.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

namespace dravik::server::process {

std::expected<void, std::error_code> write_all_before(int fd, std::string_view bytes,
                                                      std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    if (put == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(std::error_code(errno, std::system_category()));
    // The cast truncates, so less than one millisecond left already counts as timed out. Leaving
    // here also keeps a negative timeout, which poll takes as endless, out of the call below.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
    pollfd watch{fd, POLLOUT, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
    // An interrupted or expired poll falls through: the write is tried once more before the
    // remaining time is judged.
    if (ready < 0 && errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return {};
}

std::expected<void, ProcessError> write_to_server(SharedProcessState& shared, std::string_view bytes,
                                                  std::chrono::milliseconds turn_wait,
                                                  std::chrono::milliseconds write_timeout) {
  std::unique_lock turn(shared.stdin_turn, std::defer_lock);
  if (!turn.try_lock_for(turn_wait)) {
    return std::unexpected(ProcessError::message(std::string(kConsoleBusy)));
  }
  core::fs::OwnedFd pipe;
  {
    std::lock_guard lock(shared.mutex);
    if (!shared.state.running || !shared.state.stdin_pipe) return std::unexpected(ProcessError::not_running());
    pipe = std::move(*shared.state.stdin_pipe);
    // Moving out the content leaves the optional engaged; without this reset the check after the
    // write would find a pipe and never put this one back.
    shared.state.stdin_pipe.reset();
  }
  // The deadline is counted from here, so time spent waiting for the turn does not shorten it. On
  // failure a first part of the bytes may already have been taken.
  auto written = write_all_before(pipe.get(), bytes, std::chrono::steady_clock::now() + write_timeout);
  {
    std::lock_guard lock(shared.mutex);
    // A run that ended meanwhile has no use for it; a new one has its own.
    if (shared.state.running && !shared.state.stdin_pipe) shared.state.stdin_pipe = std::move(pipe);
  }
  if (!written) return std::unexpected(ProcessError::io(written.error()));
  return {};
}

}  // namespace dravik::server::process
