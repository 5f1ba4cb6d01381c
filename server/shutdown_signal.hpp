#pragma once

namespace dravik::server {

// Blocks SIGINT and SIGTERM in the calling thread (and the threads it starts
// afterwards) so that only wait_for_shutdown_signal receives them.
void block_shutdown_signals();

// Waits until Ctrl-C or SIGTERM arrives; returns the signal number.
int wait_for_shutdown_signal();

}  // namespace dravik::server
