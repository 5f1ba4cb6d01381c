#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace dravik::core::fs {

// What tells one version of a file from another without reading it: a rename
// over it changes the inode, an edit in place the size or the modification
// time (kept to the nanosecond).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_seconds = 0;
  std::int64_t mtime_nanoseconds = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity identity_of(const struct stat& info);

// The identity of the file `path` names (links followed). Error: stat's error.
std::expected<FileIdentity, std::error_code> file_identity(const std::filesystem::path& path);

}  // namespace dravik::core::fs
