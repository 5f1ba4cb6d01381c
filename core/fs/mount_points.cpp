/*
 * Finds the mount points at or below a folder by comparing paths alone, without touching the
 * mounts themselves. Both factories first work out the folder's real path, from a path or from an
 * open descriptor, then read the whole mount table and keep the targets within that path,
 * rewritten relative to it. The result is a snapshot: later mounts do not appear in it.
 */
#include "core/fs/mount_points.hpp"

#include <libmount/libmount.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include <fmt/format.h>

namespace dravik::core::fs {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kMountTable = "/proc/self/mountinfo";

struct TableRelease {
  void operator()(libmnt_table* table) const { mnt_unref_table(table); }
};
struct IterRelease {
  void operator()(libmnt_iter* iter) const { mnt_free_iter(iter); }
};

// Whether `path` is `folder` or lies below it, component by component.
bool is_within(const stdfs::path& path, const stdfs::path& folder) {
  // Comparing whole components keeps /a/bc from counting as below /a/b, which a plain string
  // prefix would allow.
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

// Every mount point of the table, by its path as this process sees it.
std::expected<std::vector<stdfs::path>, std::string> mount_targets() {
  const std::unique_ptr<libmnt_table, TableRelease> table(mnt_new_table_from_file(kMountTable));
  const std::unique_ptr<libmnt_iter, IterRelease> iter(mnt_new_iter(MNT_ITER_FORWARD));
  if (!table || !iter) return std::unexpected(std::string("Could not read the system's table of mounts"));
  std::vector<stdfs::path> targets;
  libmnt_fs* mount = nullptr;
  while (mnt_table_next_fs(table.get(), iter.get(), &mount) == 0) {
    // The target string belongs to the table, so it is copied before the table is released.
    if (const char* target = mnt_fs_get_target(mount)) targets.emplace_back(target);
  }
  return targets;
}

std::vector<stdfs::path> below(const std::vector<stdfs::path>& targets, const stdfs::path& real) {
  std::vector<stdfs::path> within;
  for (const auto& target : targets) {
    // For the folder /a, the target /a/b/c becomes "b/c" and /a itself becomes ".".
    if (is_within(target, real)) within.push_back(target.lexically_relative(real));
  }
  return within;
}

std::string unresolved(const std::error_code& error) {
  return fmt::format("Could not resolve the folder: {}", error.message());
}

}  // namespace

std::expected<MountsBelow, std::string> MountsBelow::of(const stdfs::path& folder) {
  stdfs::path path = folder.lexically_normal();
  // A trailing slash leaves an empty filename: "a/b/" is cut to "a/b" so that its last name can be
  // split off.
  if (!path.has_filename()) path = path.parent_path();
  std::error_code error;
  // The table names mount points by their real paths. The parent is
  // resolved; the folder's own name is never followed nor examined.
  const stdfs::path name = path.filename();
  stdfs::path real;
  // "/", "." and ".." have no name of their own to append to a resolved parent, so they are
  // resolved whole.
  if (name.empty() || name == "." || name == "..") {
    real = stdfs::canonical(path, error);
  } else {
    real = stdfs::canonical(path.has_parent_path() ? path.parent_path() : stdfs::path("."), error) / name;
  }
  if (error == std::errc::no_such_file_or_directory) return MountsBelow({});
  if (error) return std::unexpected(unresolved(error));
  auto targets = mount_targets();
  if (!targets) return std::unexpected(targets.error());
  return MountsBelow(below(*targets, real));
}

std::expected<MountsBelow, std::string> MountsBelow::of_entry(int dir_fd, std::string_view name) {
  std::error_code error;
  // The link under /proc/self/fd gives the folder's present path, even after a rename.
  const stdfs::path folder = stdfs::read_symlink(fmt::format("/proc/self/fd/{}", dir_fd), error);
  if (error) return std::unexpected(unresolved(error));
  // No folder path (a descriptor of something else): nothing is mounted there.
  if (!folder.is_absolute()) return MountsBelow({});
  auto targets = mount_targets();
  if (!targets) return std::unexpected(targets.error());
  return MountsBelow(below(*targets, name.empty() ? folder : folder / name));
}

bool MountsBelow::is_mount_point(const stdfs::path& rel) const {
  // An empty path stays empty when normalised, but the folder itself is stored as "."; "./b"
  // becomes "b".
  const stdfs::path normal = rel.empty() ? stdfs::path(".") : rel.lexically_normal();
  return std::find(below_.begin(), below_.end(), normal) != below_.end();
}

std::expected<std::vector<stdfs::path>, std::string> mount_points_within(const stdfs::path& folder) {
  auto mounts = MountsBelow::of(folder);
  if (!mounts) return std::unexpected(mounts.error());
  return mounts->paths();
}

}  // namespace dravik::core::fs
