#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace dravik::server::process {

// How long a change of server.properties waits for another one of the same
// folder; holders only read and write that one file.
inline constexpr std::chrono::seconds kPropertiesLockWait{10};
inline constexpr std::string_view kPropertiesBusyMessage =
    "server.properties is being changed by another request; try again in a moment.";

// Held while one read-modify-write of a server folder's server.properties runs.
class PropertiesLock {
 public:
  PropertiesLock(std::shared_ptr<std::timed_mutex> mutex, std::unique_lock<std::timed_mutex> lock)
      : mutex_(std::move(mutex)), lock_(std::move(lock)) {}

 private:
  std::shared_ptr<std::timed_mutex> mutex_;
  std::unique_lock<std::timed_mutex> lock_;
};

// One lock per server folder (its resolved path), shared by everything that
// rewrites server.properties: the properties and settings endpoints, clone,
// and the forced port and address of a start. Without it two writers that
// read the same text lose one another's change. Thread-safe.
class PropertiesLocks {
 public:
  explicit PropertiesLocks(std::chrono::milliseconds wait_limit = kPropertiesLockWait) : wait_limit_(wait_limit) {}

  // The folder's lock, or none when it stayed taken for the wait limit.
  std::optional<PropertiesLock> lock(const std::filesystem::path& server_dir);

 private:
  const std::chrono::milliseconds wait_limit_;
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<std::timed_mutex>, std::less<>> folders_;
};

}  // namespace dravik::server::process
