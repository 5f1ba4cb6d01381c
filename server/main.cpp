#include <csignal>

#include "server/startup/program.hpp"

int main(int argc, char** argv) {
  // Writing to a closed connection or pipe must be an error, not the end.
  std::signal(SIGPIPE, SIG_IGN);
  return dravik::server::startup::run_program(argc, argv);
}
