#include "core/fs/temp_sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/fs/mount_points.hpp"

namespace dravik::core::fs {
namespace {

struct Sweep {
  const MountsBelow& mounts;
  const SweepPassOver& pass_over;
  const SweepOwnFolder& own;

  // Whether the entry at `rel` is to be left unasked: a mount point other
  // than the panel's own folders, or a folder passed over.
  bool leaves(const std::filesystem::path& rel) const {
    return (mounts.is_mount_point(rel) && !(own && own(rel))) || (pass_over && pass_over(rel));
  }

  std::size_t folder(int dir_fd, const std::filesystem::path& rel, int depth_left) const {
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
      // The listing tells files from folders without asking what a mount
      // point holds; a folder's path is made only for that look-up.
      if (type == DT_UNKNOWN || type == DT_DIR) {
        const auto child = rel / name;
        if (leaves(child)) continue;
        if (type == DT_UNKNOWN) {
          struct stat info {};
          if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
          type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_DIR) {
          if (depth_left <= 0) continue;
          const int opened = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (opened >= 0) removed += folder(opened, child, depth_left - 1);
          continue;
        }
      }
      if (type == DT_REG && is_temporary_name(name)) {
        if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) ++removed;
      }
    }
    ::closedir(dir);
    return removed;
  }
};

}  // namespace

std::size_t remove_temporaries_beneath(const std::filesystem::path& root, int max_depth,
                                       const SweepPassOver& pass_over, const SweepOwnFolder& own) {
  // Without a readable table, a walk could stall in a mount that never
  // answers: nothing is swept then.
  const auto mounts = MountsBelow::of(root);
  if (!mounts) return 0;
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  return Sweep{*mounts, pass_over, own}.folder(fd, {}, max_depth);
}

}  // namespace dravik::core::fs
