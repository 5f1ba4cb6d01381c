#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/model/instance_config.hpp"
#include "server/instance/instance_manager.hpp"

namespace dravik::server::instance {

struct CloneInstanceRequest {
  std::optional<std::string> name;  // absent or blank: "<source name> (Copy)"
  bool copy_world = true;
  bool copy_mods = true;
  std::optional<std::string> loader_type;     // blank: keep the source's loader
  std::optional<std::string> loader_version;  // blank: keep
};

using CloneResult = std::expected<InstanceConfig, InstanceError>;
using CloneDone = std::function<void(CloneResult)>;

// How long clone_instance waits for the copy.
inline constexpr std::chrono::hours kCloneWaitLimit{2};

// Checks and reserves at once: the source must exist and be stopped (not
// starting, running or stopping), the loader and JVM arguments must pass,
// two ports are reserved and the target folder is created under a fresh
// UUID id. The tree copy and the rest run on the registry's worker pool,
// which calls `done` exactly once. While the copy runs the source cannot
// start or be deleted. The clone has autoStart false, no subdomain and no
// lastShutdownReason; a failure removes the target folder.
std::expected<void, InstanceError> begin_clone(InstanceManager& manager, const std::string& source_id,
                                               const CloneInstanceRequest& request, CloneDone done);

// begin_clone and a wait of at most kCloneWaitLimit for the result. Never
// call it from a task of the registry's worker pool.
CloneResult clone_instance(InstanceManager& manager, const std::string& source_id,
                           const CloneInstanceRequest& request);

}  // namespace dravik::server::instance
