#pragma once

#include <expected>
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <functional>
#include <string>

#include "core/model/instance_error.hpp"

namespace dravik::server::instance {

// The folder of the data directory that holds one folder per instance.
inline constexpr const char* kInstancesFolder = "instances";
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

// A clone copies into its new folder before the folder holds a record; this
// file, made first and removed once the record is written, says so.
inline constexpr std::string_view kUnfinishedCloneMarker = ".clone-unfinished";
// An import registers its instance first and copies the server in after;
// this file, made right after the record and removed once everything is in
// place, says the copy is not finished.
inline constexpr std::string_view kUnfinishedImportMarker = ".import-unfinished";

// Start-up, before the records are read: what a panel that died mid-copy
// left marked goes, as nothing would ever finish or remove it. A marked
// clone goes when it has no record yet (with one, only the mark goes); a
// marked import goes whole, its staged archive still there to import again.
// What a delete set aside is remove_deleted_folders' (deleted_folders.hpp).
// Removal is confined to the folder, links never followed. Returns how many
// folders went.
std::size_t remove_unfinished_instances(const std::filesystem::path& instances_dir);

}  // namespace dravik::server::instance
