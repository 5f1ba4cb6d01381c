/*
 * Takes SIGINT and SIGTERM through sigwait instead of handlers; block them before starting other
 * threads, which inherit the mask.
 */
#include "server/shutdown_signal.hpp"

#include <csignal>

namespace dravik::server {
namespace {

sigset_t shutdown_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_shutdown_signals() {
  sigset_t set = shutdown_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_for_shutdown_signal() {
  sigset_t set = shutdown_set();
  int sig = 0;
  // A nonzero result is an error, in which case sig holds no signal yet.
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

}  // namespace dravik::server
