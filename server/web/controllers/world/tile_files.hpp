#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/fs/confined_path.hpp"

namespace dravik::server::web::controllers::world {

// The map's files live in folders anyone with the instance's files can
// write (world, .cache): they are reached from the instance folder one
// component at a time and no link on the way is ever followed.

// A regular file `rel` beneath root opened for reading, with its metadata.
// `rel` is relative and holds no "." or ".." component. A link, FIFO,
// device or folder is refused.
struct OpenedFile {
  core::fs::OwnedFd fd;
  struct stat info {};
};
std::expected<OpenedFile, std::error_code> open_regular_no_links(const std::filesystem::path& root,
                                                                  const std::filesystem::path& rel);

// The same for a path relative to the open folder `dir`, in one kernel
// lookup that refuses every link and never leaves `dir`: `folder` opens a
// folder to look up from (O_PATH), else a regular file for reading (left
// non-blocking, which reads of a regular file ignore). Nothing on any
// failure, also where the kernel lacks that lookup; callers then take the
// component-wise way above.
std::optional<OpenedFile> open_no_links_at(int dir, const char* rel, bool folder);

}  // namespace dravik::server::web::controllers::world
