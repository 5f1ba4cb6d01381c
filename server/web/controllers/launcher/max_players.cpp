#include "server/web/controllers/launcher/max_players.hpp"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/model/server_properties.hpp"
#include "core/text/utf8.hpp"

namespace dravik::server::web::controllers::launcher {

namespace {

constexpr std::string_view kMaxPlayersKey = "max-players";
// A file's change time moves in ticks of the file system's clock
// (milliseconds, or up to two seconds on some), so a file changed in place
// again within one tick keeps its version. Only a file last changed longer
// ago than that is remembered: any later change gives it a new time. A game
// server cannot date its file ahead to have it read on every request.
constexpr std::chrono::seconds kSettledAge{3};
// One file per instance and the legacy server's; past this many the
// remembered values start over.
constexpr std::size_t kMaxRemembered = 1024;

// One version of a file as the file system tells it, without reading it: a
// rename over it changes the inode, an edit in place the size or the change
// time (kept to the nanosecond). The change time, unlike the modification
// time, is the file system's own: no owner of the file can set it.
struct FileVersion {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanoseconds = 0;

  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

FileVersion version_of(const struct stat& info) {
  return FileVersion{
      .device = static_cast<std::uint64_t>(info.st_dev),
      .inode = static_cast<std::uint64_t>(info.st_ino),
      .size = static_cast<std::int64_t>(info.st_size),
      .changed_seconds = static_cast<std::int64_t>(info.st_ctim.tv_sec),
      .changed_nanoseconds = static_cast<std::int64_t>(info.st_ctim.tv_nsec),
  };
}

// The anonymous status asks for the value on every request: it is read
// from a file once per version of that file.
class RememberedValues {
 public:
  std::optional<std::uint32_t> find(const std::string& path, const FileVersion& version) {
    std::lock_guard lock(mutex_);
    const auto found = by_path_.find(path);
    if (found == by_path_.end() || found->second.version != version) return std::nullopt;
    return found->second.max_players;
  }

  void remember(const std::string& path, const FileVersion& version, std::uint32_t max_players) {
    std::lock_guard lock(mutex_);
    if (by_path_.size() >= kMaxRemembered && !by_path_.contains(path)) by_path_.clear();
    by_path_.insert_or_assign(path, Remembered{version, max_players});
  }

 private:
  struct Remembered {
    FileVersion version;
    std::uint32_t max_players = 0;
  };

  std::mutex mutex_;
  std::unordered_map<std::string, Remembered> by_path_;
};

RememberedValues& remembered_values() {
  static RememberedValues values;
  return values;
}

bool settled(const FileVersion& version, std::chrono::system_clock::time_point now) {
  const auto since_epoch =
      std::chrono::seconds(version.changed_seconds) + std::chrono::nanoseconds(version.changed_nanoseconds);
  const std::chrono::system_clock::time_point changed(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
  return now - changed >= kSettledAge;
}

}  // namespace

std::uint32_t parse_max_players(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return 0;
  }
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size()) return 0;
  return number;
}

std::uint32_t max_players_from_properties(const std::filesystem::path& path, std::chrono::system_clock::time_point now) {
  // What the reader refuses (a link, a folder, a FIFO, a file over its limit)
  // is told apart by the file's own status, without opening it.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  if (static_cast<std::uint64_t>(info.st_size) > core::model::kMaxServerPropertiesBytes) return 0;
  // Taken before reading: a change made meanwhile gives the file another
  // version, so the next request reads it again.
  const FileVersion version = version_of(info);
  auto& values = remembered_values();
  if (const auto known = values.find(path.string(), version)) return *known;

  const auto bytes = core::model::read_server_properties_bytes(path);
  if (!bytes) return 0;
  std::uint32_t max_players = 0;
  if (core::text::is_valid_utf8(*bytes)) {
    const auto value = core::model::last_property_value(*bytes, kMaxPlayersKey);
    max_players = value ? parse_max_players(*value) : 0;
  }
  if (settled(version, now)) values.remember(path.string(), version, max_players);
  return max_players;
}

}  // namespace dravik::server::web::controllers::launcher
