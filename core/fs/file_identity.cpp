/*
 * Reduces stat results to FileIdentity values: file_identity stats a path and passes the result to
 * identity_of, which also serves callers already holding a struct stat.
 */
#include "core/fs/file_identity.hpp"

#include <cerrno>

namespace dravik::core::fs {

FileIdentity identity_of(const struct stat& info) {
  // The casts give fixed widths whatever types the platform's struct stat uses.
  return FileIdentity{
      .device = static_cast<std::uint64_t>(info.st_dev),
      .inode = static_cast<std::uint64_t>(info.st_ino),
      .size = static_cast<std::int64_t>(info.st_size),
      .mtime_seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec),
      .mtime_nanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec),
  };
}

std::expected<FileIdentity, std::error_code> file_identity(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return identity_of(info);
}

}  // namespace dravik::core::fs
