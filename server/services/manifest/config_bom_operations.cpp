/*
 * Edits the config-file rows of a manifest. The toggle overloads reduce their input to a digest or
 * an error text and end in toggle_digest, while the move, remove and hash functions search the
 * rows by two candidate paths. Each change runs as a callback inside BomStore::update, whose true
 * or false result decides whether the manifest is written. Store failures come back as io errors.
 */
#include "server/services/manifest/config_bom_operations.hpp"

#include <algorithm>

#include "core/crypto/digest.hpp"
#include "core/crypto/read_only_file.hpp"

namespace dravik::server::services {
namespace {

using core::export_::ConfigFileEntry;

using FileDigest = ConfigFileDigest;

// Reads the whole file once so the digest and the size describe the same bytes.
std::expected<FileDigest, std::string> digest_file(const std::filesystem::path& file) {
  auto opened = core::crypto::ReadOnlyFile::open(file);
  if (!opened) return std::unexpected(opened.error().message());
  auto bytes = opened->read_rest();
  if (!bytes) return std::unexpected(bytes.error().message());
  return FileDigest{core::crypto::sha1_hex(*bytes), bytes->size()};
}

bool matches(const ConfigFileEntry& row, std::string_view path, std::string_view path_alt) {
  return row.path == path || row.path == path_alt;
}

// Passes on the flag from BomStore::update: false means the callback declined the save, which is
// no error. Only a failed store call becomes one.
std::expected<bool, BomOperationError> saved_or_error(std::expected<bool, std::string> saved) {
  if (!saved) return std::unexpected(BomOperationError::io(std::move(saved.error())));
  return *saved;
}

// Declared ahead so the public overloads can call it; the definition follows them in a second
// block of the same unnamed namespace.
std::expected<ConfigSyncToggle, BomOperationError> toggle_digest(BomStore& store, std::string_view row_path,
                                                                 const std::expected<FileDigest, std::string>& digest);

}  // namespace

std::expected<ConfigSyncToggle, BomOperationError> toggle_config_sync(BomStore& store, std::string_view row_path,
                                                                      const std::filesystem::path& file) {
  return toggle_digest(store, row_path, digest_file(file));
}

std::expected<ConfigSyncToggle, BomOperationError> toggle_config_sync(BomStore& store, std::string_view row_path,
                                                                      const std::expected<ConfigFileDigest, std::string>& digest) {
  return toggle_digest(store, row_path, digest);
}

std::expected<ConfigSyncToggle, BomOperationError> toggle_config_sync(BomStore& store, std::string_view row_path,
                                                                      const std::expected<std::string, std::string>& bytes) {
  // Starts out as an error and is overwritten on the next line when the bytes were read, so
  // toggle_digest sees either a digest or the reader's reason.
  std::expected<FileDigest, std::string> digest = std::unexpected(bytes ? std::string() : bytes.error());
  if (bytes) digest = FileDigest{core::crypto::sha1_hex(*bytes), bytes->size()};
  return toggle_digest(store, row_path, digest);
}

namespace {

// The digest arrives ready-made, so no hashing happens under the store's lock. It is looked at
// only when no row exists, so a file that has vanished or cannot be read can still be taken out of
// the sync.
std::expected<ConfigSyncToggle, BomOperationError> toggle_digest(BomStore& store, std::string_view row_path,
                                                                 const std::expected<FileDigest, std::string>& digest) {
  ConfigSyncToggle toggle;
  auto saved = store.update([&](BillOfMaterials& bom) {
    toggle = ConfigSyncToggle{};
    const auto row = std::ranges::find(bom.configs, row_path, &ConfigFileEntry::path);
    if (row != bom.configs.end()) {
      bom.configs.erase(row);
      toggle.outcome = ConfigSyncToggle::Outcome::removed;
      return true;
    }
    if (!digest) {
      toggle.read_error = digest.error();
      // `outcome` is still `unreadable` from the reset above, and false keeps the store from
      // writing.
      return false;
    }
    toggle.entry = ConfigFileEntry{.path = std::string(row_path), .sha1 = digest->sha1, .file_size = digest->size,
                                   .download_url = std::nullopt};
    bom.configs.push_back(*toggle.entry);
    toggle.outcome = ConfigSyncToggle::Outcome::added;
    return true;
  });
  // `toggle` is dropped when the save failed, so the caller is not told of a row that never
  // reached the file.
  if (!saved) return std::unexpected(BomOperationError::io(std::move(saved.error())));
  return toggle;
}

}  // namespace

nlohmann::ordered_json config_entry_to_json(const std::optional<ConfigFileEntry>& entry) {
  if (!entry) return nullptr;
  nlohmann::ordered_json object = {{"path", entry->path}, {"sha1", entry->sha1}, {"fileSize", entry->file_size}};
  if (entry->download_url) object["downloadUrl"] = *entry->download_url;
  return object;
}

std::expected<bool, BomOperationError> move_config_entry(BomStore& store, std::string_view old_path,
                                                         std::string_view old_path_alt, std::string_view new_path,
                                                         const ConfigRowRelocation& relocate) {
  return saved_or_error(store.update([&](BillOfMaterials& bom) {
    bool changed = false;
    // Found before any row is relocated, so a path rewritten in the loop cannot be mistaken for
    // the old one.
    const auto row = std::ranges::find_if(bom.configs, [&](const auto& r) { return matches(r, old_path, old_path_alt); });
    if (relocate) {
      for (auto& other : bom.configs) {
        if (row != bom.configs.end() && &other == &*row) continue;
        if (auto moved = relocate(other.path)) {
          other.path = std::move(*moved);
          changed = true;
        }
      }
    }
    // A moved folder may have no row of its own: moving `a` to `b` can match nothing here while
    // `relocate` turns `a/x.cfg` into `b/x.cfg`, and `changed` then still asks for the save.
    if (row == bom.configs.end()) return changed;
    row->path = std::string(new_path);
    return true;
  }));
}

std::expected<bool, BomOperationError> remove_config_entry(BomStore& store, std::string_view path,
                                                           std::string_view path_alt, const ConfigRowFilter& inside) {
  return saved_or_error(store.update([&](BillOfMaterials& bom) {
    // `inside` is tested before use, as calling an empty std::function throws. The count of erased
    // rows becomes the save flag: 2 gives true, 0 gives false and no write.
    return std::erase_if(bom.configs, [&](const auto& row) {
             return matches(row, path, path_alt) || (inside && inside(row.path));
           }) > 0;
  }));
}

std::expected<bool, BomOperationError> update_config_entry_hash(BomStore& store, std::string_view path,
                                                                std::string_view path_alt, std::string_view sha1,
                                                                std::uint64_t file_size) {
  return saved_or_error(store.update([&](BillOfMaterials& bom) {
    const auto row = std::ranges::find_if(bom.configs, [&](const auto& r) { return matches(r, path, path_alt); });
    // A file without a row is not synced, so none is added here.
    if (row == bom.configs.end()) return false;
    row->sha1 = std::string(sha1);
    row->file_size = file_size;
    return true;
  }));
}

}  // namespace dravik::server::services
