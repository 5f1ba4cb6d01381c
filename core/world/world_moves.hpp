#pragma once

#include <stdio.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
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

// renameat(2) as files are moved; a test puts a failing one in (EXDEV, as
// when the two folders lie on different file systems).
using WorldRenameAt = int (*)(int old_dir, const char* old_name, int new_dir, const char* new_name);

struct WorldMoveOptions {
  WorldRenameAt rename = ::renameat;
};

// Folders nested deeper than this below a moved or removed one are refused.
inline constexpr std::size_t kMaxWorldFolderDepth = 1024;

// `path` relative to `root`, compared by components after lexical
// normalisation ("" for the root itself); none when it does not lie inside.
std::optional<std::filesystem::path> relative_beneath(const std::filesystem::path& root,
                                                      const std::filesystem::path& path);

// Every move happens beneath `root` (the data directory): both paths must lie
// inside it, else they are refused (EPERM). Entries are examined without
// following links: folders and regular files move, links and anything else
// stay where they are. Files are renamed, replacing a file of the same name;
// across file systems (EXDEV) their bytes are copied, never through a link,
// and the source removed. A destination inside the source is refused.

// Moves the content of `source` into `destination` (created with its
// parents). A missing source moves nothing and creates nothing. The source's
// own folder stays, and so does every subfolder that still holds something.
// Gives the number of regular files moved.
std::expected<std::uint64_t, WorldFsError> move_dir_recursive(const std::filesystem::path& root,
                                                              const std::filesystem::path& source,
                                                              const std::filesystem::path& destination,
                                                              const WorldMoveOptions& options = {});

// Moves the `region`, `entities`, `poi` and `data` folders of one dimension
// from `source` into `destination`, removing each emptied source folder.
std::expected<std::uint64_t, WorldFsError> move_dimension_folders(const std::filesystem::path& root,
                                                                  const std::filesystem::path& source,
                                                                  const std::filesystem::path& destination,
                                                                  const WorldMoveOptions& options = {});

// Removes `folder` and the folders inside it when none of them holds anything
// but empty folders. Gives true when it is gone (or was never there), false
// when something was left in it; an error when a removal failed.
std::expected<bool, WorldFsError> remove_empty_tree(const std::filesystem::path& root,
                                                    const std::filesystem::path& folder);

}  // namespace dravik::core::world
