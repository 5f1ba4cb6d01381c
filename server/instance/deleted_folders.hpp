#pragma once

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

namespace dravik::server::instance {

// A deleted instance's folder is renamed in one step to this prefix and a
// random UUID (version 4), then removed: under that name, at the top of the
// instances folder where only the panel makes entries, it is no instance's
// and the panel's own, whether its removal fails midway or the panel dies
// meanwhile.
inline constexpr std::string_view kDeletedFolderPrefix = ".deleted-";

// A fresh name of that shape.
std::string new_deleted_folder_name();

// Whether `name` has exactly that shape.
bool is_deleted_folder_name(std::string_view name);

// Removes every folder of that name in `instances_dir` (a link of that name
// is left alone), each without following a link or entering another mount.
// Takes as long as the trees are large, so it runs on a thread of its own
// after the start; once `stop` is requested it ends before its next entry,
// and the rest waits for the next start. What cannot be removed is logged
// with where it is, for the next start to try again.
void remove_deleted_folders(const std::filesystem::path& instances_dir, std::stop_token stop = {});

}  // namespace dravik::server::instance
