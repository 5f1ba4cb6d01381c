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
// ago than that is remembered for good: any later change gives it a new
// time. A game server cannot date its file ahead to have it read on every
// request.
constexpr std::chrono::seconds kSettledAge{3};
// Reads of one file are at least this far apart, whatever its times say: a
// running game that keeps touching its file (its mode, say) gives it a new
// change time again and again, and the anonymous status must not read the
// file on every request. The value read last is served in between.
constexpr std::chrono::seconds kReadInterval{1};
// One file per instance and the legacy server's; past this many the
// remembered values start over.
constexpr std::size_t kMaxRemembered = 1024;

using Clock = std::chrono::system_clock;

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

bool settled(const FileVersion& version, Clock::time_point now) {
  const auto since_epoch =
      std::chrono::seconds(version.changed_seconds) + std::chrono::nanoseconds(version.changed_nanoseconds);
  const Clock::time_point changed(std::chrono::duration_cast<Clock::duration>(since_epoch));
  return now - changed >= kSettledAge;
}

// The anonymous status asks for the value on every request: it is read
// from a file once per settled version of that file, and otherwise at most
// once per interval.
class RememberedValues {
 public:
  // The value to serve without reading the file, or none when this request
  // is to read it. A request that is to read takes the interval's turn, so
  // others meanwhile serve the last value rather than read too.
  std::optional<std::uint32_t> serve_or_take_turn(const std::string& path, const FileVersion& version,
                                                  Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto found = by_path_.find(path);
    if (found == by_path_.end()) return std::nullopt;
    Remembered& remembered = found->second;
    if (remembered.settled && remembered.version == version) return remembered.max_players;
    // A clock set back counts as the interval passed.
    const auto since_read = now - remembered.read_at;
    if (since_read >= Clock::duration::zero() && since_read < kReadInterval) return remembered.max_players;
    remembered.read_at = now;
    return std::nullopt;
  }

  void remember(const std::string& path, const FileVersion& version, std::uint32_t max_players, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (by_path_.size() >= kMaxRemembered && !by_path_.contains(path)) by_path_.clear();
    by_path_.insert_or_assign(path, Remembered{version, max_players, settled(version, now), now});
  }

 private:
  struct Remembered {
    FileVersion version;
    std::uint32_t max_players = 0;
    bool settled = false;  // the version had settled when it was read
    Clock::time_point read_at;
  };

  std::mutex mutex_;
  std::unordered_map<std::string, Remembered> by_path_;
};

RememberedValues& remembered_values() {
  static RememberedValues values;
  return values;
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

std::uint32_t max_players_from_properties(const std::filesystem::path& path, Clock::time_point now) {
  // What the reader refuses (a link, a folder, a FIFO, a file over its limit)
  // is told apart by the file's own status, without opening it.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  if (static_cast<std::uint64_t>(info.st_size) > core::model::kMaxServerPropertiesBytes) return 0;
  // Taken before reading: a change made meanwhile gives the file another
  // version, so a later request reads it again.
  const FileVersion version = version_of(info);
  auto& values = remembered_values();
  if (const auto known = values.serve_or_take_turn(path.string(), version, now)) return *known;

  const auto bytes = core::model::read_server_properties_bytes(path);
  if (!bytes) return 0;
  std::uint32_t max_players = 0;
  if (core::text::is_valid_utf8(*bytes)) {
    const auto value = core::model::last_property_value(*bytes, kMaxPlayersKey);
    max_players = value ? parse_max_players(*value) : 0;
  }
  values.remember(path.string(), version, max_players, now);
  return max_players;
}

}  // namespace dravik::server::web::controllers::launcher
