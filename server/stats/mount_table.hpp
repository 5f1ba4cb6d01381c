#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::server::stats {

// One line of /proc/mounts: the first three fields, the mount point with
// its octal escapes ("\040" for a space, ...) decoded.
struct MountEntry {
  std::string source;
  std::string mount_point;
  std::string fs_type;

  friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

// Every line with at least three fields, in file order.
std::vector<MountEntry> parse_mounts(std::string_view text);

// "\134", "\040", "\011" and "\012" become a backslash, a space, a tab and a
// line feed; any other backslash stays as it is.
std::string unescape_mount_field(std::string_view field);

// False for virtual, network, optical and memory file systems, for mount
// points under /sys, /proc and /run (but /run/media is a real disk), and for
// sunrpc sources: none of these is the disk a user thinks of.
bool is_reportable_disk(const MountEntry& mount);

// True when `mount_point` is `path` or a folder above it, compared component
// by component (so /srv covers /srv/panel but not /srvdata).
bool mount_covers(const std::filesystem::path& mount_point, const std::filesystem::path& path);

// The index in `mounts` of the disk that holds `data_dir`: among the
// reportable ones the one with the longest covering mount point (the mount
// that really holds the folder), else the first reportable one; none when no
// mount is reportable.
std::optional<std::size_t> choose_data_disk(const std::vector<MountEntry>& mounts,
                                            const std::filesystem::path& data_dir);

}  // namespace dravik::server::stats
