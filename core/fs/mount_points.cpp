#include "core/fs/mount_points.hpp"

#include <libmount/libmount.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include <fmt/format.h>

namespace dravik::core::fs {
namespace {

constexpr const char* kMountTable = "/proc/self/mountinfo";

struct TableRelease {
  void operator()(libmnt_table* table) const { mnt_unref_table(table); }
};
struct IterRelease {
  void operator()(libmnt_iter* iter) const { mnt_free_iter(iter); }
};

// Whether `path` is `folder` or lies below it, component by component.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

}  // namespace

std::expected<std::vector<std::filesystem::path>, std::string> mount_points_within(
    const std::filesystem::path& folder) {
  std::error_code error;
  // The table names mount points by their real paths.
  const auto real = std::filesystem::canonical(folder, error);
  if (error == std::errc::no_such_file_or_directory) return std::vector<std::filesystem::path>{};
  if (error) return std::unexpected(fmt::format("Could not resolve the folder: {}", error.message()));

  const std::unique_ptr<libmnt_table, TableRelease> table(mnt_new_table_from_file(kMountTable));
  const std::unique_ptr<libmnt_iter, IterRelease> iter(mnt_new_iter(MNT_ITER_FORWARD));
  if (!table || !iter) return std::unexpected(std::string("Could not read the system's table of mounts"));
  std::vector<std::filesystem::path> within;
  libmnt_fs* mount = nullptr;
  while (mnt_table_next_fs(table.get(), iter.get(), &mount) == 0) {
    const char* target = mnt_fs_get_target(mount);
    if (target == nullptr) continue;
    const std::filesystem::path at(target);
    if (is_within(at, real)) within.push_back(at.lexically_relative(real));
  }
  return within;
}

}  // namespace dravik::core::fs
