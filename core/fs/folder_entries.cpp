/*
 * Lists an open folder through a directory stream of its own and collects the names before the
 * stream is closed.
 */
#include "core/fs/folder_entries.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace dravik::core::fs {

std::expected<std::vector<std::string>, int> entry_names(int dir_fd) {
  // closedir() also closes the stream's descriptor, so it gets a duplicate.
  const int listed = ::dup(dir_fd);
  if (listed < 0) return std::unexpected(errno);
  DIR* listing = ::fdopendir(listed);
  if (listing == nullptr) {
    const int err = errno;
    ::close(listed);
    return std::unexpected(err);
  }
  ::rewinddir(listing);
  std::vector<std::string> names;
  int err = 0;
  for (;;) {
    // readdir() returns null both at the end and on failure; only a cleared errno tells them
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  if (err != 0) return std::unexpected(err);
  return names;
}

}  // namespace dravik::core::fs
