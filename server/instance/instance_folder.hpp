#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "core/model/instance_error.hpp"

namespace dravik::server::instance {

// Where an instance keeps the game server's own files, inside its folder.
inline constexpr const char* kServerFolder = "server";

// How many fresh ids a creation tries before it gives up.
inline constexpr int kMaxIdAttempts = 16;

struct NewInstanceFolder {
  std::string id;
  std::filesystem::path path;
};

// Draws ids with `draw_id` until one is neither registered (`is_taken`) nor
// an existing folder, and creates that folder exclusively, so two creations
// can never share a folder.
std::expected<NewInstanceFolder, core::model::InstanceError> create_new_instance_folder(
    const std::filesystem::path& instances_dir, const std::function<std::string()>& draw_id,
    const std::function<bool(const std::string&)>& is_taken);

// Creates the instance's `mods` and `server` folders (existing ones are fine).
std::expected<void, core::model::InstanceError> create_content_folders(const std::filesystem::path& folder);

// Removes a folder this operation made, after a later step failed; a failure
// is only logged.
void remove_folder_made(const std::filesystem::path& folder);

}  // namespace dravik::server::instance
