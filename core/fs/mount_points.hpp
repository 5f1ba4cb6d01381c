#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::core::fs {

// The mount points at or below one folder, read from the system's table of
// mounts. A walk of a tree looks an entry up here before it inspects or
// opens it: a mount whose file system never answers (a stalled network
// share) would hold the walk for good, and even a look at the root of such
// a mount asks that file system.
class MountsBelow {
 public:
  // The mounts at or below `folder`. Its last component is looked up in the
  // table by name, never examined: a link there is an entry that holds no
  // mount, not the folder it leads to. A folder that does not exist holds
  // none. Error: a sentence saying why the folder or the mount table could
  // not be read (no host path in it).
  static std::expected<MountsBelow, std::string> of(const std::filesystem::path& folder);

  // The mounts at or below the entry `name` of the open folder `dir_fd` (an
  // empty name: the folder itself), wherever that folder's path leads by
  // now; nothing is asked of the entry itself.
  static std::expected<MountsBelow, std::string> of_entry(int dir_fd, std::string_view name);

  // No mount at all: a walk then goes by the system's mark on what it opens.
  static MountsBelow none() { return MountsBelow({}); }

  bool empty() const { return below_.empty(); }
  // The mount points as paths relative to the folder ("." for the folder
  // itself), in the order the table lists them.
  const std::vector<std::filesystem::path>& paths() const { return below_; }
  // Whether `rel` (relative to the folder; "" or "." is the folder itself)
  // is one of them.
  bool is_mount_point(const std::filesystem::path& rel) const;

 private:
  explicit MountsBelow(std::vector<std::filesystem::path> below) : below_(std::move(below)) {}
  static std::expected<MountsBelow, std::string> at_real_path(const std::filesystem::path& real);

  std::vector<std::filesystem::path> below_;
};

// MountsBelow::of(folder).paths().
std::expected<std::vector<std::filesystem::path>, std::string> mount_points_within(
    const std::filesystem::path& folder);

}  // namespace dravik::core::fs
