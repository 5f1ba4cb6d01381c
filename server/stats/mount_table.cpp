/*
 * Parses the mount list and picks the entry whose disk holds a given folder. parse_mounts turns
 * the text into entries with decoded mount points; choose_data_disk then drops those
 * is_reportable_disk rejects and ranks the rest by how deep a mount point covers the folder. Paths
 * are compared purely as text: nothing here touches the file system, so symbolic links are not
 * resolved. No state is kept between calls.
 */
#include "server/stats/mount_table.hpp"

#include <algorithm>
#include <array>

namespace dravik::server::stats {
namespace {

// Types are compared whole, so "nfs" does not take in "nfs4" and both are listed.
constexpr std::array<std::string_view, 14> kIgnoredTypes{
    "rootfs",     "sysfs",   "proc",     "devtmpfs", "cgroup", "cgroup2", "pstore",
    "squashfs",   "rpc_pipefs", "iso9660", "tmpfs",  "nfs",    "nfs4",    "cifs",
};
constexpr std::array<std::string_view, 3> kIgnoredMountPrefixes{"/sys", "/proc", "/run"};
constexpr std::string_view kRemovableMediaPrefix = "/run/media";
constexpr std::string_view kIgnoredSourcePrefix = "sunrpc";

struct Escape {
  std::string_view code;
  char character;
};
// Each code is four characters of input, a backslash and three octal digits.
constexpr std::array<Escape, 4> kEscapes{{{"\\134", '\\'}, {"\\040", ' '}, {"\\011", '\t'}, {"\\012", '\n'}}};

// Gives fewer than `count` fields when the line runs out. The fields are views into the text
// behind `line`, which must outlive them.
std::vector<std::string_view> first_fields(std::string_view line, std::size_t count) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (fields.size() < count) {
    const std::size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = line.find_first_of(" \t", start);
    fields.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    at = end;
  }
  return fields;
}

// The non-empty elements ("/srv/" gives "/" and "srv").
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  // Normalising resolves "." and ".." by text alone. A trailing slash yields an empty last
  // element, which would otherwise add to the depth and break the comparison.
  for (const auto& part : path.lexically_normal()) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

}  // namespace

std::string unescape_mount_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size();) {
    // Decoding is a single pass and its output is not scanned again: "\134040" becomes the four
    // characters "\040", not a space.
    const auto escape = std::find_if(kEscapes.begin(), kEscapes.end(),
                                     [&](const Escape& e) { return field.substr(i).starts_with(e.code); });
    if (escape != kEscapes.end()) {
      out += escape->character;
      i += escape->code.size();
    } else {
      out += field[i++];
    }
  }
  return out;
}

std::vector<MountEntry> parse_mounts(std::string_view text) {
  constexpr std::size_t kFieldsUsed = 3;
  std::vector<MountEntry> mounts;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // On a last line without a line feed `end` is npos, and substr then takes all that remains.
    const auto fields = first_fields(text.substr(0, end), kFieldsUsed);
    if (fields.size() == kFieldsUsed) {
      // The source and the type are stored as they appear in the text; only the mount point is
      // decoded, because it is compared with real paths.
      mounts.push_back({std::string(fields[0]), unescape_mount_field(fields[1]), std::string(fields[2])});
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return mounts;
}

bool is_reportable_disk(const MountEntry& mount) {
  if (std::find(kIgnoredTypes.begin(), kIgnoredTypes.end(), mount.fs_type) != kIgnoredTypes.end()) return false;
  const std::string_view point = mount.mount_point;
  const bool hidden_prefix = std::any_of(kIgnoredMountPrefixes.begin(), kIgnoredMountPrefixes.end(),
                                         [&](std::string_view prefix) { return point.starts_with(prefix); });
  // /run/media lies under the hidden /run prefix, so it needs this exception for removable disks
  // to be reported.
  if (hidden_prefix && !point.starts_with(kRemovableMediaPrefix)) return false;
  return !mount.source.starts_with(kIgnoredSourcePrefix);
}

bool mount_covers(const std::filesystem::path& mount_point, const std::filesystem::path& path) {
  const auto mount_parts = components(mount_point);
  const auto path_parts = components(path);
  // The length check must come first, as std::equal would otherwise read past the end of
  // path_parts. A relative path has no "/" component, so no absolute mount point covers it.
  return mount_parts.size() <= path_parts.size() &&
         std::equal(mount_parts.begin(), mount_parts.end(), path_parts.begin());
}

// With "/" and "/srv" both reportable and data in /srv/panel, the depths are 1 and 2, so the index
// of "/srv" is returned.
std::optional<std::size_t> choose_data_disk(const std::vector<MountEntry>& mounts,
                                            const std::filesystem::path& data_dir) {
  std::optional<std::size_t> first;
  std::optional<std::size_t> best;
  std::size_t best_depth = 0;
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    if (!is_reportable_disk(mounts[i])) continue;
    // Remembered before the covering test, so that a folder under no reportable mount still gets a
    // disk.
    if (!first) first = i;
    const std::filesystem::path point(mounts[i].mount_point);
    if (!mount_covers(point, data_dir)) continue;
    const std::size_t depth = components(point).size();
    // A later line for the same mount point is mounted over the earlier one.
    if (!best || depth >= best_depth) {
      best = i;
      best_depth = depth;
    }
  }
  return best ? best : first;
}

}  // namespace dravik::server::stats
