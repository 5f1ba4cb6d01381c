#pragma once

#include <chrono>
#include <expected>
#include <string_view>
#include <system_error>

#include "server/process/process_state.hpp"

namespace dravik::server::process {

inline constexpr std::string_view kConsoleBusy = "The server's console is busy; try the command again in a moment.";

// Writes all of `bytes` to a non-blocking descriptor before `deadline`;
// errc::timed_out when the reader does not take them in time.
std::expected<void, std::error_code> write_all_before(int fd, std::string_view bytes,
                                                      std::chrono::steady_clock::time_point deadline);

// Writes `bytes` to the running server's standard input. Waits up to
// `turn_wait` for another writer to finish, then takes the pipe out of the
// state for the write (no lock held while writing) and puts it back unless a
// newer run has put its own. NotRunning without a running server or pipe; Io
// for a write error or a missed deadline.
std::expected<void, ProcessError> write_to_server(SharedProcessState& shared, std::string_view bytes,
                                                  std::chrono::milliseconds turn_wait,
                                                  std::chrono::milliseconds write_timeout);

}  // namespace dravik::server::process
