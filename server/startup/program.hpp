#pragma once

namespace dravik::server::startup {

// The whole program, from the bare process to the end of the orderly
// shutdown; returns the exit status.
int run_program(int argc, char** argv);

}  // namespace dravik::server::startup
