#pragma once

#include <expected>
#include <optional>

#include "core/fs/confined_path.hpp"

namespace dravik::core::fs {

// Opens for reading what a listing of the folder `folder_fd` called the
// regular file `name`, or none when it is no regular file (any more): a link
// is never followed, and nothing but a regular file is ever opened, so a
// pipe put in its place cannot block and a device cannot act on being
// opened. The entry is first opened as a path only and its type checked on
// that descriptor. The error is the system's error number (ENOENT when the
// entry is gone).
std::expected<std::optional<OwnedFd>, int> open_listed_regular_file(int folder_fd, const char* name);

}  // namespace dravik::core::fs
