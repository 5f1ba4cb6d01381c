#include "core/fs/temp_sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace dravik::core::fs {
namespace {

std::size_t sweep(int dir_fd, int depth_left) {
  // fdopendir owns the descriptor from here on.
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return 0;
  }
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR && depth_left > 0) {
      const int child = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) removed += sweep(child, depth_left - 1);
    } else if (type == DT_REG && is_temporary_name(name)) {
      if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) ++removed;
    }
  }
  ::closedir(dir);
  return removed;
}

}  // namespace

std::size_t remove_temporaries_beneath(const std::filesystem::path& root, int max_depth) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  return sweep(fd, max_depth);
}

}  // namespace dravik::core::fs
