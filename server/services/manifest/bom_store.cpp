/*
 * Keeps one manifest file together with a cached copy, and reads or changes it under a timed lock.
 * current() and update() take the lock and call load_locked(), which serves the cache while the
 * file's identity is unchanged and otherwise reads, cleans or replaces the file. Writes go through
 * save_locked(), which removes duplicates, signs, writes and refreshes the cache. load_locked(),
 * adopt_loaded(), fall_back() and save_locked() expect mutex_ to be held already. The default
 * provider and the served copy have mutexes of their own.
 */
#include "server/services/manifest/bom_store.hpp"

#include <fmt/format.h>

#include <exception>

#include "core/export/bom_signature.hpp"
#include "core/export/bom_writer.hpp"
#include "core/export/mod_identity.hpp"
#include "core/fs/atomic_file.hpp"
#include "core/log/logging.hpp"
#include "server/config/server_signing_key.hpp"
#include "server/services/file_helpers/corrupt_set_aside.hpp"
#include "server/services/manifest/bom_defaults.hpp"
#include "server/services/manifest/bom_file_reader.hpp"
#include "server/services/manifest/object_storage.hpp"

namespace dravik::server::services {
namespace {

std::shared_ptr<spdlog::logger> log() { return core::log::logger(kBomLogTarget); }

// De-duplicates and gives how many rows went.
std::size_t remove_duplicate_mods(BillOfMaterials& bom) {
  const std::size_t before = bom.mods.size();
  core::export_::dedupe_bom_mods(bom);
  return before - bom.mods.size();
}

}  // namespace

std::expected<void, std::error_code> write_bom_file_atomic(const std::filesystem::path& path, std::string_view text) {
  return core::fs::write_file_atomic(path, text);
}

BomStore::BomStore(std::filesystem::path path, std::shared_ptr<const config::ServerSigningKey> signing_key,
                   std::shared_ptr<core::concurrency::WorkerPool> worker_pool, BomStoreOptions options)
    : path_(std::move(path)),
      signing_key_(std::move(signing_key)),
      worker_pool_(worker_pool),
      options_(std::move(options)) {}

void BomStore::set_default_provider(DefaultBomProvider provider) {
  std::lock_guard guard(provider_mutex_);
  provider_ = std::move(provider);
}

std::optional<BillOfMaterials> BomStore::default_manifest() const {
  DefaultBomProvider provider;
  {
    std::lock_guard guard(provider_mutex_);
    provider = provider_;
  }
  if (!provider) return std::nullopt;
  // Called on a copy, after provider_mutex_ is released, so a slow provider does not block
  // set_default_provider(). fall_back() gets here with mutex_ held, so a provider must not call
  // current() or update() on the same store.
  return provider();
}

std::chrono::system_clock::time_point BomStore::now() const {
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

// Waits at most options_.lock_wait and then reports the manifest as busy, so a caller is not stuck
// behind a long save.
std::expected<std::unique_lock<std::timed_mutex>, std::string> BomStore::lock() {
  std::unique_lock guard(mutex_, std::defer_lock);
  if (!guard.try_lock_for(options_.lock_wait)) {
    return std::unexpected(fmt::format("The manifest {} is busy; try again in a moment", path_.filename().string()));
  }
  return guard;
}

std::expected<BillOfMaterials, std::string> BomStore::current() {
  auto guard = lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // A write refusal is dropped here: readers still get the default manifest when the file itself
  // cannot be used.
  return load_locked().bom;
}

std::expected<bool, std::string> BomStore::update(const Change& change) {
  auto guard = lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  Loaded loaded = load_locked();
  // With a refusal set, `bom` is only a substitute for a file still on disk, and saving it would
  // overwrite that file.
  if (loaded.write_refusal) return std::unexpected(std::move(*loaded.write_refusal));
  try {
    // The callback edits a copy and returns true to have it saved; on false the edits are dropped.
    // It runs with mutex_ held, so it must not call back into current() or update().
    if (!change(loaded.bom)) return false;
  } catch (const std::exception& error) {
    // The copy may be half changed; it is dropped and the manifest stays as it was.
    return std::unexpected(
        fmt::format("Could not change the manifest {}: {}", path_.filename().string(), error.what()));
  }
  auto saved = save_locked(std::move(loaded.bom));
  if (!saved) return std::unexpected(std::move(saved.error()));
  return true;
}

std::expected<void, std::string> BomStore::resave() {
  // Reporting a change without making one forces a full save, which signs the manifest again if
  // there is a key.
  auto saved = update([](BillOfMaterials&) { return true; });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return {};
}

BomStore::Loaded BomStore::load_locked() {
  if (cache_) {
    const auto identity = core::fs::file_identity(path_);
    // A file replaced from outside gets another identity, and a deleted one gives none; both drop
    // the cache and lead to a fresh read.
    if (identity && *identity == cache_->identity) return Loaded{cache_->bom, std::nullopt};
    cache_.reset();
  }
  auto read = read_bom_file(path_);
  using Outcome = BomFileRead::Outcome;
  switch (read.outcome) {
    case Outcome::loaded:
      return adopt_loaded(std::move(*read.bom), read.identity);
    case Outcome::missing:
      return fall_back(true, std::nullopt);
    case Outcome::unreadable: {
      log()->warn("Could not read {}: {}; using the default manifest without writing it", path_.string(),
                  read.problem);
      // The file stays untouched, and the refusal makes update() fail while this lasts.
      return fall_back(false, fmt::format("Could not read the client manifest ({}): {}", path_.filename().string(),
                                          read.problem));
    }
    case Outcome::corrupt:
      break;
  }
  log()->warn("Could not parse {}, recreating: {}", path_.string(), read.problem);
  // The move has to come before fall_back() writes the default to the same path, or the old
  // content would be lost.
  auto aside = set_aside_corrupt_file(path_, now());
  if (!aside) {
    log()->warn("{} in {}; using the default manifest without writing it", aside.error(),
                path_.parent_path().string());
    // The corrupt file is still in place, so neither the default nor a later update may be written
    // over it.
    return fall_back(false, std::move(aside.error()));
  }
  log()->warn("Moved the unusable {} aside to {}", path_.string(), aside->string());
  return fall_back(true, std::nullopt);
}

BomStore::Loaded BomStore::adopt_loaded(BillOfMaterials bom, const core::fs::FileIdentity& identity) {
  const std::size_t duplicates = remove_duplicate_mods(bom);
  if (duplicates > 0) log()->info("Cleaned {} duplicate mod(s) from BOM on load", duplicates);
  std::size_t dropped_urls = 0;
  if (!is_object_storage_configured(options_.env)) dropped_urls = drop_object_storage_urls(bom);
  if (dropped_urls > 0) log()->info("Sanitized unconfigured {} URLs from BOM on load", kObjectStorageCdnHost);
  log()->info("Loaded BOM: {} mods for MC {}", bom.mods.size(), bom.minecraft_version);

  // A file without a signature is saved once more just to sign it, provided there is a key.
  const bool unsigned_file = signing_key_ && !bom.signature;
  if (duplicates > 0 || dropped_urls > 0 || unsigned_file) {
    // Saves a copy, because `bom` is still needed below if the save fails.
    auto saved = save_locked(bom);
    if (saved) return Loaded{std::move(*saved), std::nullopt};
    log()->warn("Could not save/sign sanitized BOM on load: {}", saved.error());
  }
  // Also reached after a failed save: the cleaned manifest is cached under the identity of the
  // file as it was read, so later calls do not repeat the cleaning and the write until the file
  // changes.
  cache_ = Cached{bom, identity};
  return Loaded{std::move(bom), std::nullopt};
}

// `write` tells whether the default may go to disk; `write_refusal` is handed on for update().
// Without a default the empty manifest is returned and nothing is written.
BomStore::Loaded BomStore::fall_back(bool write, std::optional<std::string> write_refusal) {
  auto bom = default_manifest();
  if (!bom) {
    log()->warn("No default BOM configured for {}", path_.string());
    return Loaded{empty_bom(), std::move(write_refusal)};
  }
  remove_duplicate_mods(*bom);
  if (!write) return Loaded{std::move(*bom), std::move(write_refusal)};
  auto saved = save_locked(*bom);
  if (!saved) {
    log()->warn("Could not write default BOM: {}", saved.error());
    // No refusal is set and nothing was cached, so the next call looks at the file again and a
    // later update may try to write.
    return Loaded{std::move(*bom), std::nullopt};
  }
  return Loaded{std::move(*saved), std::nullopt};
}

std::expected<BillOfMaterials, std::string> BomStore::save_locked(BillOfMaterials bom) {
  remove_duplicate_mods(bom);
  if (signing_key_) {
    // Set before sign_bom() runs, so the manifest it gets already names the key.
    bom.server_public_key = signing_key_->public_key_hex();
    auto signature = core::export_::sign_bom(bom, *signing_key_);
    if (!signature) {
      return std::unexpected(fmt::format("Could not sign the client manifest: {}", signature.error()));
    }
    bom.signature = std::move(*signature);
  }
  const std::string text = core::export_::write_bom_pretty(bom);
  if (auto written = options_.write_file(path_, text); !written) {
    // The sentence reaches clients of many routes: no host path in it.
    return std::unexpected(fmt::format("Could not write the client manifest ({}): {}", path_.filename().string(),
                                       written.error().message()));
  }
  // Counts completed writes only; the failures above return before it.
  saves_.fetch_add(1, std::memory_order_acq_rel);
  // Without an identity the next call simply reads the file again.
  if (const auto identity = core::fs::file_identity(path_)) {
    cache_ = Cached{bom, *identity};
  } else {
    cache_.reset();
  }
  return bom;
}

std::shared_ptr<const BomStore::ServedCopy> BomStore::served_copy() const {
  // Only the pointer is copied under the lock. A reader keeps its copy alive even after
  // keep_served_copy() has put another in place.
  std::lock_guard lock(served_mutex_);
  return served_;
}

void BomStore::keep_served_copy(std::shared_ptr<const ServedCopy> copy) {
  std::lock_guard lock(served_mutex_);
  served_ = std::move(copy);
}

}  // namespace dravik::server::services
