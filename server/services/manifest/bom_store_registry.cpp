/*
 * Keeps a table from normalised manifest paths to shared stores, guarded by one mutex. store_for
 * turns a path into its key, makes or reuses the store there and notes the spelling it was asked
 * with. find looks up that spelling alone, so it needs an earlier store_for with the same one.
 * forget removes the store together with the spellings that lead to it.
 */
#include "server/services/manifest/bom_store_registry.hpp"

#include <system_error>

namespace dravik::server::services {

std::filesystem::path bom_store_key(const std::filesystem::path& path) {
  // The manifest's own name is never resolved: a link planted there is an
  // unreadable manifest of that name, not the file it leads to.
  const auto folder = path.parent_path();
  std::error_code error;
  auto key = std::filesystem::weakly_canonical(folder, error);
  // absolute clears `error` when it succeeds, so the purely lexical form below is used only when
  // this step failed too.
  if (error) key = std::filesystem::absolute(folder, error).lexically_normal();
  if (error) key = folder.lexically_normal();
  return key / path.filename();
}

BomStoreRegistry::BomStoreRegistry(std::shared_ptr<const config::ServerSigningKey> signing_key,
                                   std::shared_ptr<core::concurrency::WorkerPool> worker_pool, BomStoreOptions options)
    : signing_key_(std::move(signing_key)), worker_pool_(std::move(worker_pool)), options_(std::move(options)) {}

std::shared_ptr<BomStore> BomStoreRegistry::store_for(const std::filesystem::path& path, DefaultBomProvider provider) {
  auto key = bom_store_key(path);
  std::shared_ptr<BomStore> store;
  {
    std::lock_guard guard(mutex_);
    auto& slot = stores_[key];
    // Lookup and creation share one hold of the lock, so two first callers cannot each build a
    // store for one key.
    if (!slot) slot = std::make_shared<BomStore>(key, signing_key_, worker_pool_.lock(), options_);
    store = slot;
    spellings_[path] = store;
  }
  if (provider) store->set_default_provider(std::move(provider));
  return store;
}

std::shared_ptr<BomStore> BomStoreRegistry::find(const std::filesystem::path& path) const {
  std::lock_guard guard(mutex_);
  const auto spelling = spellings_.find(path);
  if (spelling == spellings_.end()) return nullptr;
  return spelling->second.lock();
}

void BomStoreRegistry::forget(const std::filesystem::path& path) {
  const auto key = bom_store_key(path);
  std::lock_guard guard(mutex_);
  const auto found = stores_.find(key);
  if (found == stores_.end()) return;
  // Runs before the store is erased, since the comparison reads the pointer held in `found`.
  std::erase_if(spellings_, [&](const auto& spelling) { return spelling.second.lock() == found->second; });
  stores_.erase(found);
}

std::size_t BomStoreRegistry::size() const {
  std::lock_guard guard(mutex_);
  return stores_.size();
}

}  // namespace dravik::server::services
