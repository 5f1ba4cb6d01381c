#pragma once

#include <string>

#include "server/updater/manifest_fetch.hpp"

namespace dravik::server::startup {

// What a build of the program may wire differently from the shipped one;
// the shipped program keeps the defaults.
struct ProgramSeams {
  // Where the self-update looks for releases (a drill against a local
  // upstream uses a host of its own).
  std::string update_base_url = std::string(updater::kUpdateBaseUrl);
};

// The whole program, from the bare process to the end of the orderly
// shutdown; returns the exit status.
int run_program(int argc, char** argv, const ProgramSeams& seams = {});

}  // namespace dravik::server::startup
