#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/process/process_manager.hpp"
#include "server/process/process_state.hpp"

namespace dravik::server::process {

inline constexpr std::string_view kForgeArgsFileMissing = "Forge/NeoForge server args file not found after installation";

// The tokens of a javaArgs text: split on any Unicode white space, no empty
// tokens, no quoting or escapes.
std::vector<std::string> split_java_args(std::string_view java_args);

// Every entry under `folder` that is not a folder, depth first in directory
// order; a link is listed as itself and never followed (the game server may
// plant one leading anywhere, or a loop); unreadable entries are skipped.
std::vector<std::filesystem::path> list_files_recursive(const std::filesystem::path& folder);

// The regular "unix_args.txt" under server_dir/libraries (a link is not
// one): with a loader version (trimmed), the first whose path contains it;
// without, the first found.
std::optional<std::filesystem::path> find_forge_args_file(const std::filesystem::path& server_dir,
                                                          std::string_view loader_version);

// The java arguments of a native start: `java_args` (already checked), the
// server entry the loader calls for, "nogui", "--port" and the internal port.
std::expected<std::vector<std::string>, ProcessError> build_launch_arguments(const LaunchSettings& settings,
                                                                            std::string_view java_args);

// The program and its arguments as one line, for the log.
std::string describe_command(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace dravik::server::process
