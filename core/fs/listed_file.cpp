#include "core/fs/listed_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace dravik::core::fs {
namespace {

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Reopens the file a path-only descriptor holds: the same file, whatever
// its name leads to by now. Without /proc, the name is opened again (never
// through a link, never waiting) and must still be that file.
std::expected<std::optional<OwnedFd>, int> reopen_for_reading(int path_fd, int folder_fd, const char* name,
                                                              const struct stat& checked) {
  OwnedFd file(::open(("/proc/self/fd/" + std::to_string(path_fd)).c_str(), kReadFlags));
  if (!file.valid() && errno == ENOENT) file = OwnedFd(::openat(folder_fd, name, kReadFlags | O_NOFOLLOW));
  if (!file.valid()) {
    if (errno == ELOOP || errno == ENXIO) return std::nullopt;
    return std::unexpected(errno);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(errno);
  if (!S_ISREG(info.st_mode) || !same_file(info, checked)) return std::nullopt;
  return std::optional<OwnedFd>(std::move(file));
}

}  // namespace

std::expected<std::optional<OwnedFd>, int> open_listed_regular_file(int folder_fd, const char* name) {
  OwnedFd path(::openat(folder_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!path.valid()) return std::unexpected(errno);
  struct stat info {};
  if (::fstat(path.get(), &info) != 0) return std::unexpected(errno);
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  return reopen_for_reading(path.get(), folder_fd, name, info);
}

}  // namespace dravik::core::fs
