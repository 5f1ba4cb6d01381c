#pragma once

// Runs an outside tool (openssl, python3) as an independent check, bounded
// by coreutils' timeout.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

namespace dravik::tests {

inline constexpr int kToolTimeoutSeconds = 30;

// Exit status of `command` run by /bin/sh, or -1 when it did not exit.
inline int run_shell(const std::string& command) {
  const int status = std::system(fmt::format("timeout {} {}", kToolTimeoutSeconds, command).c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

inline std::string quoted(const std::filesystem::path& path) { return fmt::format("'{}'", path.string()); }

}  // namespace dravik::tests
