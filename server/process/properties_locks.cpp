/*
 * Hands out one timed mutex per resolved folder path; the map holds weak references, so a mutex
 * lives only as long as someone holds or awaits it.
 */
#include "server/process/properties_locks.hpp"

#include <system_error>

namespace dravik::server::process {
namespace {

// The same folder reached through another spelling or a link shares its lock.
std::string folder_key(const std::filesystem::path& server_dir) {
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(server_dir, ec);
  if (ec) resolved = std::filesystem::absolute(server_dir, ec).lexically_normal();
  return resolved.string();
}

}  // namespace

std::optional<PropertiesLock> PropertiesLocks::lock(const std::filesystem::path& server_dir) {
  const std::string key = folder_key(server_dir);
  std::shared_ptr<core::concurrency::FairTimedMutex> folder;
  {
    std::lock_guard guard(mutex_);
    // Drops entries of folders nobody uses any more, which keeps the map from growing.
    std::erase_if(folders_, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = folders_[key];
    folder = slot.lock();
    if (!folder) {
      folder = std::make_shared<core::concurrency::FairTimedMutex>();
      slot = folder;
    }
  }
  // Waits outside `mutex_`, so a busy folder does not hold up callers for other folders.
  if (!folder->try_lock_for(wait_limit_)) return std::nullopt;
  return PropertiesLock(std::move(folder));
}

}  // namespace dravik::server::process
