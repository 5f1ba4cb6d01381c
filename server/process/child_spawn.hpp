#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/fs/confined_path.hpp"

namespace dravik::server::process {

struct SpawnRequest {
  // A bare name is searched on the panel's PATH; a relative path is taken
  // against the panel's working folder, never the child's.
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;
  std::vector<std::pair<std::string, std::string>> environment;  // the whole environment
  // How long the spawn may wait for the spawning thread (it forks one child
  // at a time).
  std::chrono::milliseconds handover_limit{std::chrono::seconds(30)};
};

// A running child with pipes on its standard streams. The parent's ends are
// close-on-exec; standard input is non-blocking so writes can keep a
// deadline. Dropping this does not kill the child.
struct SpawnedChild {
  int pid = -1;
  core::fs::OwnedFd pidfd;  // for waiting, signalling and reaping this child only
  core::fs::OwnedFd stdin_pipe;
  core::fs::OwnedFd stdout_pipe;
  core::fs::OwnedFd stderr_pipe;
};

// Spawns the program from the panel's spawning thread. In the child SIGPIPE
// is back to its default, no signal is blocked, every inherited descriptor
// above 2 is closed at exec, and SIGTERM comes when the panel dies (so the
// server saves and frees its port rather than running on headless).
std::expected<SpawnedChild, std::error_code> spawn_child(const SpawnRequest& request);

// The program as an absolute path: a bare name looked up in `search_path`
// (colon-separated), any other path taken against the panel's working
// folder. The child changes into its own working folder before the exec, so
// a path left relative would name a file there (for a game server, a file
// the game writes). A bare name not found is no such file.
std::expected<std::filesystem::path, std::error_code> resolve_program(const std::filesystem::path& program,
                                                                     std::string_view search_path);

}  // namespace dravik::server::process
