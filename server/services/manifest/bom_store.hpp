#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/export/bill_of_materials.hpp"
#include "core/fs/file_identity.hpp"
#include "server/config/config_store.hpp"
#include "server/config/environment.hpp"

namespace dravik::core::concurrency {
class WorkerPool;
}
namespace dravik::server::config {
class ServerSigningKey;
}

namespace dravik::server::services {

using core::export_::BillOfMaterials;

// How long a store call waits for another call on the same manifest.
inline constexpr std::chrono::milliseconds kBomLockWait{30'000};

// Where the manifest store and its operations log.
inline constexpr std::string_view kBomLogTarget = "dravik_server::services::bom";

// Builds the manifest a store falls back to when its file is missing or
// corrupt, from the owner's state at that moment (an instance's current
// record). Nothing means "no default": the store answers the empty manifest.
// Runs under the store's lock, so it must not call back into that store.
using DefaultBomProvider = std::function<std::optional<BillOfMaterials>()>;

// Writes a manifest file whole, so readers see the old or the new bytes.
using BomFileWriter = std::function<std::expected<void, std::error_code>(const std::filesystem::path&, std::string_view)>;

// The real writer: core::fs::write_file_atomic.
std::expected<void, std::error_code> write_bom_file_atomic(const std::filesystem::path& path, std::string_view text);

struct BomStoreOptions {
  config::EnvLookup env = config::read_process_env;  // object-storage settings, read at every load
  config::WallClock clock;                           // names of set-aside files; system clock when empty
  std::chrono::milliseconds lock_wait = kBomLockWait;
  BomFileWriter write_file = write_bom_file_atomic;
};

// The one owner of one bom.json in this process (get it from
// BomStoreRegistry, never build a second store for a path). Every call holds
// the manifest's lock for its whole run, so changes never interleave; all of
// them block on file I/O and signing and belong on the worker pool.
//
// The file is the truth: under the lock the store re-reads it unless it is
// unchanged (device, inode, size, mtime to the nanosecond) since the store
// last read or wrote it, so edits made behind its back (restore, import, by
// hand) are never overwritten with a stale copy.
//
// Reading: a missing file gives the default manifest, which is written. A
// file that is not UTF-8 or not a manifest is moved aside to
// "bom.json.corrupt-<time>" with a warning and replaced the same way. Any
// other read failure gives the default in memory only, writes nothing, and
// makes updates fail until the file can be read. Duplicate mod rows and
// object-storage addresses that cannot be served are repaired on load and
// written back, as is a file that lacks a signature while the store has a key.
class BomStore {
 public:
  // Runs on a copy of the current manifest: true keeps and saves the copy,
  // false drops it and writes nothing.
  using Change = std::function<bool(BillOfMaterials&)>;

  // Touches no file. Without a key manifests are saved unsigned, as given.
  BomStore(std::filesystem::path path, std::shared_ptr<const config::ServerSigningKey> signing_key,
           std::shared_ptr<core::concurrency::WorkerPool> worker_pool, BomStoreOptions options = {});
  BomStore(const BomStore&) = delete;
  BomStore& operator=(const BomStore&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::shared_ptr<const config::ServerSigningKey>& signing_key() const { return signing_key_; }
  const config::EnvLookup& env() const { return options_.env; }
  // Where callers on the event loop run store calls and the file work around
  // them; none once start-up, the pool's owner, has dropped it.
  std::shared_ptr<core::concurrency::WorkerPool> worker_pool() const { return worker_pool_.lock(); }

  // Replaces the default provider (an empty one means no default).
  void set_default_provider(DefaultBomProvider provider);

  // A copy of the manifest as the file holds it now. Error: only when the
  // lock could not be had in time.
  std::expected<BillOfMaterials, std::string> current();

  // Applies `change` to a copy; when it asks to keep it, de-duplicates, signs
  // and writes the copy atomically, and only then makes it current. Gives
  // whether it was saved; on any error nothing changed on disk or in memory.
  std::expected<bool, std::string> update(const Change& change);

  // Saves (and re-signs) the current manifest unchanged.
  std::expected<void, std::string> resave();

  // Held by whoever records a row and then moves its file into place, so two
  // additions of one name never pair one's row with the other's file. Only
  // that pair of steps runs under it: no download or platform call.
  std::unique_lock<std::timed_mutex> placement_lock() {
    std::unique_lock lock(placement_mutex_, std::defer_lock);
    (void)lock.try_lock_for(options_.lock_wait);
    return lock;
  }

  // How many times this store has written the file. A served copy made
  // before a save is stale even when the file's identity came back the same
  // (a freed inode number reused within one timestamp tick).
  std::uint64_t save_count() const { return saves_.load(std::memory_order_acquire); }

  // The last manifest served to launchers and what it was made from. Kept
  // with the store, so BomStoreRegistry::forget drops it too.
  struct ServedCopy {
    core::fs::FileIdentity identity;
    std::uint64_t save_count = 0;
    bool object_storage = false;
    std::string body;
  };
  std::shared_ptr<const ServedCopy> served_copy() const;
  void keep_served_copy(std::shared_ptr<const ServedCopy> copy);

 private:
  struct Cached {
    BillOfMaterials bom;
    core::fs::FileIdentity identity;
  };
  struct Loaded {
    BillOfMaterials bom;
    std::optional<std::string> write_refusal;  // why this manifest must not be written over the file
  };

  std::expected<std::unique_lock<std::timed_mutex>, std::string> lock();
  // All of these run with mutex_ held.
  Loaded load_locked();
  Loaded adopt_loaded(BillOfMaterials bom, const core::fs::FileIdentity& identity);
  Loaded fall_back(bool write, std::optional<std::string> write_refusal);
  std::expected<BillOfMaterials, std::string> save_locked(BillOfMaterials bom);

  std::optional<BillOfMaterials> default_manifest() const;
  std::chrono::system_clock::time_point now() const;

  const std::filesystem::path path_;
  const std::shared_ptr<const config::ServerSigningKey> signing_key_;
  // Weak, so a store released on a pool thread never ends up destroying that pool.
  const std::weak_ptr<core::concurrency::WorkerPool> worker_pool_;
  const BomStoreOptions options_;

  mutable std::mutex provider_mutex_;
  DefaultBomProvider provider_;

  mutable std::mutex served_mutex_;
  std::shared_ptr<const ServedCopy> served_;

  std::atomic<std::uint64_t> saves_{0};

  std::timed_mutex mutex_;
  std::timed_mutex placement_mutex_;
  std::optional<Cached> cache_;  // what the file held when the store last read or wrote it
};

}  // namespace dravik::server::services
