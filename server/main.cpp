#include <spdlog/spdlog.h>

#include <csignal>

#include "server/shutdown_signal.hpp"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  dravik::server::block_shutdown_signals();
  spdlog::info("Panel started; press Ctrl-C to stop");
  dravik::server::wait_for_shutdown_signal();
  spdlog::info("Shutting down...");
  return 0;
}
