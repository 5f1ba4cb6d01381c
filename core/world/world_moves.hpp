#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace dravik::core::world {

// A failed step of moving world folders: the system's error and a sentence naming the path.
struct WorldFsError {
  std::error_code code;
  std::string message;

  friend bool operator==(const WorldFsError&, const WorldFsError&) = default;
};

// Every move happens beneath `root` (the data directory): both paths must lie
// inside it, else EXDEV-free refusal (EPERM). Entries are examined without
// following links: folders and regular files move, links and anything else
// stay where they are. Files are renamed, replacing a file of the same name;
// across file systems their bytes are copied and the source removed.

// Moves the content of `source` into `destination` (created with its
// parents). A missing source moves nothing and creates nothing. The source's
// own folder stays, and so does every subfolder that still holds something.
// Gives the number of regular files moved.
std::expected<std::uint64_t, WorldFsError> move_dir_recursive(const std::filesystem::path& root,
                                                              const std::filesystem::path& source,
                                                              const std::filesystem::path& destination);

// Moves the `region`, `entities`, `poi` and `data` folders of one dimension
// from `source` into `destination`, removing each emptied source folder.
std::expected<std::uint64_t, WorldFsError> move_dimension_folders(const std::filesystem::path& root,
                                                                  const std::filesystem::path& source,
                                                                  const std::filesystem::path& destination);

// Removes `folder` and the folders inside it when none of them holds anything
// but empty folders. Gives true when it is gone (or was never there), false
// when something was left in it; an error when a removal failed.
std::expected<bool, WorldFsError> remove_empty_tree(const std::filesystem::path& root,
                                                    const std::filesystem::path& folder);

}  // namespace dravik::core::world
