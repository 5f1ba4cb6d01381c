#pragma once

// Carrying out one remediation action on an instance. Nothing the action
// says is trusted: jars are fetched again from the platform the action
// names and checked against the platform's hashes, names and paths must
// stay in the instance's mods or config folder, and a heap the host cannot
// give is refused. Blocking (downloads, files, manifest): run on a worker,
// under the instance's operation mark.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "server/instance/instance_manager.hpp"
#include "server/services/crash_analyzer/crash_types.hpp"
#include "server/services/mods/mods_context.hpp"

namespace dravik::server::services::crash_analyzer {

inline constexpr std::string_view kCrashFixLogTarget = "dravik_server::services::crash_analyzer";

// What a fix works on; the caller has looked the instance up.
struct CrashFixTarget {
  std::string instance_id;
  std::filesystem::path instance_dir;
  ModsContext mods;
  std::string game_version;
  std::string loader;  // the loader's type, or "vanilla"
};

// A fix that could not be applied: the request's fault (bad_request) or
// the disk's (io), with the sentence for the user.
struct CrashFixError {
  enum class Kind { bad_request, io };
  Kind kind = Kind::bad_request;
  std::string message;
};

// `java_args` with its heap flags (-Xms, -Xmx, any case) replaced by
// "-Xms{gb}G -Xmx{gb}G" in front; every other flag stays, in its order.
std::string replace_heap_flags(std::string_view java_args, std::uint32_t gb);

// Applies `action` and gives the sentence that reports it.
std::expected<std::string, CrashFixError> apply_crash_fix(instance::InstanceManager& registry,
                                                         const CrashFixTarget& target,
                                                         const CrashRemediationAction& action);

}  // namespace dravik::server::services::crash_analyzer
