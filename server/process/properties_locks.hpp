#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/concurrency/fair_timed_mutex.hpp"

namespace dravik::server::process {

// How long a change of server.properties waits for another one of the same
// folder; holders only read and write that one file.
inline constexpr std::chrono::seconds kPropertiesLockWait{10};
inline constexpr std::string_view kPropertiesBusyMessage =
    "server.properties is being changed by another request; try again in a moment.";

// Held while one read-modify-write of a server folder's server.properties runs.
class PropertiesLock {
 public:
  // `mutex` is already held by the caller.
  explicit PropertiesLock(std::shared_ptr<core::concurrency::FairTimedMutex> mutex) : mutex_(std::move(mutex)) {}
  PropertiesLock(PropertiesLock&& other) noexcept = default;
  PropertiesLock& operator=(PropertiesLock&& other) noexcept {
    if (this != &other) {
      release();
      mutex_ = std::move(other.mutex_);
    }
    return *this;
  }
  PropertiesLock(const PropertiesLock&) = delete;
  PropertiesLock& operator=(const PropertiesLock&) = delete;
  ~PropertiesLock() { release(); }

 private:
  void release() {
    if (mutex_) mutex_->unlock();
    mutex_.reset();
  }

  std::shared_ptr<core::concurrency::FairTimedMutex> mutex_;
};

// One lock per server folder (its resolved path), shared by everything that
// rewrites server.properties: the properties and settings endpoints, clone,
// and the forced port and address of a start. Without it two writers that
// read the same text lose one another's change. Waiters are served in turn,
// so a stream of edits cannot keep a start waiting. Thread-safe.
class PropertiesLocks {
 public:
  explicit PropertiesLocks(std::chrono::milliseconds wait_limit = kPropertiesLockWait) : wait_limit_(wait_limit) {}

  // The folder's lock, or none when it stayed taken for the wait limit.
  std::optional<PropertiesLock> lock(const std::filesystem::path& server_dir);

 private:
  const std::chrono::milliseconds wait_limit_;
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<core::concurrency::FairTimedMutex>, std::less<>> folders_;
};

}  // namespace dravik::server::process
