#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "server/services/manifest/bom_store.hpp"

namespace dravik::server::services {

// The process's only source of manifest stores: one store, and so one lock,
// per manifest path, however many requests, services and background tasks
// use that manifest at once.
class BomStoreRegistry {
 public:
  BomStoreRegistry(std::shared_ptr<const config::ServerSigningKey> signing_key,
                   std::shared_ptr<core::concurrency::WorkerPool> worker_pool, BomStoreOptions options = {});
  BomStoreRegistry(const BomStoreRegistry&) = delete;
  BomStoreRegistry& operator=(const BomStoreRegistry&) = delete;

  // The store of the manifest at `path` (spellings of one path share it),
  // made on first use. A non-empty `provider` becomes the store's default
  // from now on; an empty one keeps what the store had.
  std::shared_ptr<BomStore> store_for(const std::filesystem::path& path, DefaultBomProvider provider = {});

  // The store store_for last gave for this very spelling of a path, while it
  // is still registered; none otherwise. Touches no file (no link is
  // resolved), so the event loop may ask.
  std::shared_ptr<BomStore> find(const std::filesystem::path& path) const;

  // Drops the entry (when an instance is deleted). Holders of the old store
  // keep a working object; the next store_for builds a fresh one.
  void forget(const std::filesystem::path& path);

  std::size_t size() const;

 private:
  const std::shared_ptr<const config::ServerSigningKey> signing_key_;
  const std::weak_ptr<core::concurrency::WorkerPool> worker_pool_;
  const BomStoreOptions options_;

  mutable std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<BomStore>> stores_;
  // Each spelling given to store_for, to the store it was given; only code
  // names these paths, so the map stays as small as the set of manifests.
  std::map<std::filesystem::path, std::weak_ptr<BomStore>> spellings_;
};

// The key under which a path is registered: its folder absolute, with links
// of its existing part resolved and "." and ".." removed, and the file's own
// name as given (a link there is not followed).
std::filesystem::path bom_store_key(const std::filesystem::path& path);

}  // namespace dravik::server::services
