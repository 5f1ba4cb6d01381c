#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/model/mod_loader_info.hpp"
#include "server/instance/instance_manager.hpp"
#include "server/services/preview/preview_generation.hpp"

namespace dravik::server::services::preview {

// What the engines of one instance share before they start: its record's
// facts, its live seed and, for an engine in its own folder, the hold on it.

// What instance.json says, with the defaults of an unreadable record.
struct InstanceFacts {
  std::string name;
  std::string minecraft_version = "1.21.1";
  std::optional<core::model::ModLoaderInfo> loader;
};
InstanceFacts read_instance_facts(const std::filesystem::path& instance_dir, const std::string& id);

// The instance's `server` folder when it can be looked at, else the instance folder.
std::filesystem::path server_root_of(const std::filesystem::path& instance_dir);

// The seed of the live world: the level-seed Java reads, else the seed of
// the first readable level.dat; empty when neither is known.
std::string active_seed(const std::filesystem::path& instance_dir, const std::filesystem::path& server_root);

// The 409 every engine gets under the Docker driver, before anything of the
// instance is copied, installed or started; nothing under the native driver.
std::optional<GenerationError> driver_refusal(const PreviewServices& services);

// The 409 of an instance whose server is not stopped.
std::optional<GenerationError> running_conflict(const PreviewServices& services, const std::string& id,
                                                const InstanceFacts& facts);

// An engine is about to work in the instance's own folder: the stopped
// instance is marked (no start, backup, restore or clone meanwhile) and its
// EULA accepted. The mark is held for as long as the engine may run.
std::expected<instance::OperationMark, GenerationError> hold_live_folder(const PreviewServices& services,
                                                                         const std::string& id,
                                                                         const InstanceFacts& facts,
                                                                         const std::filesystem::path& server_root);

}  // namespace dravik::server::services::preview
