#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "server/config/environment.hpp"

namespace dravik::server::installer {

// Where the host keeps its Java runtimes, in search order.
std::vector<std::filesystem::path> system_jvm_dirs();

// What the search looks at; tests hand it fixture trees and a table.
struct JavaSearch {
  std::vector<std::filesystem::path> jvm_dirs = system_jvm_dirs();
  config::EnvLookup env = config::read_process_env;
  // The folder local runtimes ("runtimes/jdk-21") are relative to; empty:
  // the panel's working folder at the time of the search.
  std::filesystem::path working_dir{};
};

// <value of `variable`, trimmed>/bin/java when the variable is set, valid
// UTF-8 and that path is a regular file (links followed).
std::optional<std::filesystem::path> java_from_home_var(const config::EnvLookup& env, std::string_view variable);

// The Java executable for `major`, first found of: TOVRIN_JAVA_HOME (any
// version); the system JVM folder whose name says that major (highest
// second number); server-data/runtimes/jdk-N and runtimes/jdk-N (made
// absolute, since installers run in another folder); JAVA_HOME when its
// folder's name says that major; the newest system JVM; JAVA_HOME as it is; "java".
// Blocking file-system reads; nothing is remembered between calls.
std::filesystem::path find_java_executable(std::uint8_t major, const JavaSearch& search = {});

}  // namespace dravik::server::installer
