#include "server/web/controllers/launcher/max_players.hpp"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/fs/file_identity.hpp"
#include "core/model/server_properties.hpp"
#include "core/text/utf8.hpp"

namespace dravik::server::web::controllers::launcher {

namespace {

constexpr std::string_view kMaxPlayersKey = "max-players";
// A file's modification time moves in ticks of the file system's clock
// (milliseconds, or up to two seconds on some), so a file changed in place
// again within one tick keeps its identity. Only a file last changed longer
// ago than that is remembered: any later change gives it a new time.
constexpr std::chrono::seconds kSettledAge{3};
// One file per instance and the legacy server's; past this many the
// remembered values start over.
constexpr std::size_t kMaxRemembered = 1024;

// The anonymous status asks for the value on every request: it is read
// from a file once per version of that file.
class RememberedValues {
 public:
  std::optional<std::uint32_t> find(const std::string& path, const core::fs::FileIdentity& identity) {
    std::lock_guard lock(mutex_);
    const auto found = by_path_.find(path);
    if (found == by_path_.end() || found->second.identity != identity) return std::nullopt;
    return found->second.max_players;
  }

  void remember(const std::string& path, const core::fs::FileIdentity& identity, std::uint32_t max_players) {
    std::lock_guard lock(mutex_);
    if (by_path_.size() >= kMaxRemembered && !by_path_.contains(path)) by_path_.clear();
    by_path_.insert_or_assign(path, Remembered{identity, max_players});
  }

 private:
  struct Remembered {
    core::fs::FileIdentity identity;
    std::uint32_t max_players = 0;
  };

  std::mutex mutex_;
  std::unordered_map<std::string, Remembered> by_path_;
};

RememberedValues& remembered_values() {
  static RememberedValues values;
  return values;
}

bool settled(const core::fs::FileIdentity& identity) {
  const auto since_epoch =
      std::chrono::seconds(identity.mtime_seconds) + std::chrono::nanoseconds(identity.mtime_nanoseconds);
  const std::chrono::system_clock::time_point modified(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
  return std::chrono::system_clock::now() - modified >= kSettledAge;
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

std::uint32_t max_players_from_properties(const std::filesystem::path& path) {
  // What the reader refuses (a link, a folder, a FIFO, a file over its limit)
  // is told apart by the file's own status, without opening it.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  if (static_cast<std::uint64_t>(info.st_size) > core::model::kMaxServerPropertiesBytes) return 0;
  // Taken before reading: a change made meanwhile gives the file another
  // identity, so the next request reads it again.
  const core::fs::FileIdentity identity = core::fs::identity_of(info);
  auto& values = remembered_values();
  if (const auto known = values.find(path.string(), identity)) return *known;

  const auto bytes = core::model::read_server_properties_bytes(path);
  if (!bytes) return 0;
  std::uint32_t max_players = 0;
  if (core::text::is_valid_utf8(*bytes)) {
    const auto value = core::model::last_property_value(*bytes, kMaxPlayersKey);
    max_players = value ? parse_max_players(*value) : 0;
  }
  if (settled(identity)) values.remember(path.string(), identity, max_players);
  return max_players;
}

}  // namespace dravik::server::web::controllers::launcher
