/*
 * Builds the replies for exporting, importing and snapshotting a mod manifest held in a BomStore.
 * Exports read the current manifest and render it; an import first passes through incoming_setup,
 * which decodes and checks it, and then through import_setup, which merges or replaces. Import and
 * restore do their backup, change and row count inside a single store update, and carry results
 * out through captured locals. Failures of the store become 500 replies, while bad input becomes
 * 400.
 */
#include "server/web/controllers/mods/mod_setup.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>
#include <vector>

#include "core/export/bom_diff.hpp"
#include "core/export/bom_writer.hpp"
#include "core/export/filenames.hpp"
#include "core/export/mod_identity.hpp"
#include "core/export/mods_markdown.hpp"
#include "core/export/share_code.hpp"
#include "core/export/snapshots.hpp"
#include "core/log/logging.hpp"
#include "core/net/trusted_hosts.hpp"
#include "core/paths/config_sync.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::server::web::controllers::mods {

namespace export_ = core::export_;
namespace stdfs = std::filesystem;
using core::export_::BillOfMaterials;
using core::export_::ModEntry;
using core::export_::PackEntry;

namespace {

constexpr std::string_view kSetupLogTarget = "dravik_server::web::mods";

// Turns an export error into a 500 with its display text. Callers that blame the request instead
// build a 400 or 404 themselves.
ApiError internal(const export_::ExportError& error) { return ApiError::internal(error.display()); }

std::expected<BillOfMaterials, ApiError> current_manifest(services::BomStore& store) {
  auto bom = store.current();
  if (!bom) return std::unexpected(ApiError::internal(std::move(bom.error())));
  return std::move(*bom);
}

// A backup that could not be written must not stop the change it guards:
// the administrator asked for the change, not for the backup.
void keep_backup(const std::optional<stdfs::path>& instance_dir, std::string_view label, const BillOfMaterials& bom) {
  // Without a folder there is nowhere to write. The test looks at mods alone, so a manifest that
  // lists just packs or configs gets no backup either.
  if (!instance_dir || bom.mods.empty()) return;
  if (auto saved = export_::save_snapshot(*instance_dir, label, bom); !saved) {
    core::log::logger(kSetupLogTarget)
        ->warn("Could not save the {} snapshot in {}: {}", label, instance_dir->string(), saved.error().display());
  }
}

// A name passes only if the sanitizer returns it unchanged. One it would alter is refused rather
// than renamed, so the manifest never holds a name other than the one sent.
template <class Entry>
std::expected<void, ApiError> check_pack_names(const std::vector<Entry>& rows, std::string_view kind) {
  for (const Entry& row : rows) {
    const auto safe = export_::sanitize_pack_filename(row.filename);
    if (!safe || *safe != row.filename) {
      return std::unexpected(ApiError::bad_request(
          fmt::format("The imported setup names a {} that is not a safe file name: {}", kind, row.filename)));
    }
  }
  return {};
}

// Launchers fetch these addresses for players, so only what a download from
// this server may come from stays.
void keep_trusted_url(std::optional<std::string>& url, std::string_view name, std::vector<std::string>& cleared) {
  // An absent address is left alone and not reported. An untrusted one is removed while its row
  // stays, and the name goes to the list the caller sees.
  if (!url || core::net::is_trusted_download_url(*url)) return;
  url.reset();
  cleared.emplace_back(name);
}

template <class Entry>
void keep_trusted_urls(std::vector<Entry>& rows, std::vector<std::string>& cleared) {
  for (Entry& row : rows) keep_trusted_url(row.download_url, row.filename, cleared);
}

// A slug of nothing but whitespace counts as none, so such rows are compared by identity key and
// do not all match each other.
bool has_slug(const ModEntry& row) { return row.slug && !core::text::trim(*row.slug).empty(); }

// Adds the incoming rows the manifest lacks. A row with a slug is known by
// its slug; one without by its identity key, so a CurseForge or direct mod
// is not taken for another. A file name already listed is always known.
void merge_mods(BillOfMaterials& bom, std::vector<ModEntry> incoming, std::vector<std::string>& cleared) {
  std::set<std::string> slugs;
  std::set<std::string> filenames;
  std::set<std::string> keys;
  // Stores the identity key even for a row that has a slug, so a later row without one can still
  // be recognised as the same mod.
  const auto remember = [&](const ModEntry& row) {
    if (has_slug(row)) slugs.insert(*row.slug);
    filenames.insert(row.filename);
    keys.insert(export_::mod_identity_key(row));
  };
  for (const ModEntry& row : bom.mods) remember(row);
  for (ModEntry& row : incoming) {
    // The file name is tested first and wins over slug and key: two rows with one file name would
    // claim the same jar.
    if (filenames.contains(row.filename)) continue;
    // A known row is skipped, not updated. If the manifest has slug "abc" in a.jar, an incoming
    // "abc" in b.jar is dropped and a.jar stays.
    if (has_slug(row) ? slugs.contains(*row.slug) : keys.contains(export_::mod_identity_key(row))) continue;
    // Must come before the move below, which empties the row. It also makes a repeat later in the
    // incoming list count as known.
    remember(row);
    // Runs only for rows that are added, so skipped rows do not appear among the cleared names.
    keep_trusted_url(row.download_url, row.filename, cleared);
    bom.mods.push_back(std::move(row));
  }
}

// The incoming manifest in place of the current one, but never its
// signature (the save signs what this server wrote) nor its branding (the
// images are this server's own files).
void replace_manifest(BillOfMaterials& bom, BillOfMaterials incoming, std::vector<std::string>& cleared) {
  incoming.signature.reset();
  incoming.server_public_key.reset();
  // The branding has to be taken out of the current manifest before the last line overwrites it.
  incoming.branding = std::move(bom.branding);
  keep_trusted_urls(incoming.mods, cleared);
  keep_trusted_urls(incoming.shaderpacks, cleared);
  keep_trusted_urls(incoming.resourcepacks, cleared);
  // Configs are reported by path, as that is the name they are checked under.
  for (auto& config : incoming.configs) keep_trusted_url(config.download_url, config.path, cleared);
  bom = std::move(incoming);
}

ApiError save_failure(std::string message) { return ApiError::internal(std::move(message)); }

}  // namespace

JsonReply share_code_reply(services::BomStore& store) {
  auto bom = current_manifest(store);
  if (!bom) return std::unexpected(std::move(bom.error()));
  auto code = export_::encode_share_code(*bom);
  if (!code) return std::unexpected(internal(code.error()));
  // modLoader is JSON null when the manifest names no loader; the key itself is always there.
  return nlohmann::json{{"code", std::move(*code)},
              {"minecraftVersion", bom->minecraft_version},
              {"modCount", bom->mods.size()},
              {"modLoader", bom->mod_loader ? export_::mod_loader_info_to_json(*bom->mod_loader) : nlohmann::json(nullptr)}};
}

JsonReply markdown_reply(services::BomStore& store) {
  auto bom = current_manifest(store);
  if (!bom) return std::unexpected(std::move(bom.error()));
  return nlohmann::json{{"markdown", export_::render_mods_markdown(*bom)}, {"modCount", bom->mods.size()}};
}

// A code wins when both are given, and a code that fails to decode is an error rather than a
// reason to fall back to the body's manifest. Both sources go through the same check before the
// result leaves this function.
std::expected<BillOfMaterials, ApiError> incoming_setup(const ImportSetupPayload& payload) {
  BillOfMaterials incoming;
  if (payload.code) {
    auto decoded = export_::decode_share_code(*payload.code);
    if (!decoded) return std::unexpected(ApiError::bad_request(decoded.error().display()));
    incoming = std::move(*decoded);
  } else if (payload.bom) {
    incoming = *payload.bom;
  } else {
    return std::unexpected(ApiError::bad_request(std::string(kCodeOrBomRequired)));
  }
  if (auto checked = check_imported_setup(incoming); !checked) return std::unexpected(std::move(checked.error()));
  return incoming;
}

// Stops at the first bad entry, in the order mods, shader packs, resource packs, configs. The
// whole manifest is checked whichever mode the import uses, so a bad config path also refuses a
// merge, which would take only the mods.
std::expected<void, ApiError> check_imported_setup(const BillOfMaterials& bom) {
  for (const ModEntry& row : bom.mods) {
    const auto safe = export_::sanitize_mod_filename(row.filename);
    if (!safe || *safe != row.filename) {
      return std::unexpected(ApiError::bad_request(
          fmt::format("The imported setup names a mod that is not a safe file name: {}", row.filename)));
    }
  }
  if (auto checked = check_pack_names(bom.shaderpacks, "shader pack"); !checked) return checked;
  if (auto checked = check_pack_names(bom.resourcepacks, "resource pack"); !checked) return checked;
  for (const auto& config : bom.configs) {
    if (auto valid = core::paths::validate_config_sync_path(config.path); !valid) {
      return std::unexpected(ApiError::bad_request(
          fmt::format("The imported setup names a config path that cannot be synced: {}: {}", config.path,
                      valid.error())));
    }
  }
  return {};
}

JsonReply import_setup(services::BomStore& store, const std::optional<stdfs::path>& instance_dir,
                       BillOfMaterials incoming, bool replace) {
  std::vector<std::string> cleared;
  std::size_t written = 0;
  std::string minecraft_version;
  auto saved = store.update([&](BillOfMaterials& bom) {
    // Starts each run of the callback with an empty list, so names cannot pile up if the update
    // calls it again.
    cleared.clear();
    // Taken inside the update, so the backup shows exactly the manifest that is about to change.
    // It has to come before the merge or replace.
    keep_backup(instance_dir, export_::kPreImportLabel, bom);
    if (replace) {
      // Passed by value, so the import is copied and the captured original stays whole.
      replace_manifest(bom, incoming, cleared);
    } else {
      merge_mods(bom, incoming.mods, cleared);
    }
    // The save de-duplicates too; doing it here makes the count the rows written.
    export_::dedupe_bom_mods(bom);
    // Counts the whole manifest, not the rows added: 10 rows and 3 incoming, one of them known,
    // give 12 if the de-duplication finds nothing.
    written = bom.mods.size();
    // Read after the change: a replace reports the imported version, a merge the one the manifest
    // already had.
    minecraft_version = bom.minecraft_version;
    return true;
  });
  if (!saved) return std::unexpected(save_failure(std::move(saved.error())));
  return nlohmann::json{{"clearedDownloadUrls", std::move(cleared)},
              {"minecraftVersion", std::move(minecraft_version)},
              {"success", true},
              {"totalMods", written}};
}

JsonReply list_snapshots_reply(const std::optional<stdfs::path>& instance_dir) {
  nlohmann::json listed = nlohmann::json::array();
  // No folder gives an empty list and a success; only a folder that cannot be listed is an error.
  if (instance_dir) {
    auto snapshots = export_::list_snapshots(*instance_dir);
    if (!snapshots) return std::unexpected(internal(snapshots.error()));
    for (const auto& info : *snapshots) listed.push_back(export_::snapshot_info_to_json(info));
  }
  return nlohmann::json{{"snapshots", std::move(listed)}};
}

// Unlike the automatic backups, this saves a manifest without mods too, and a failed write is
// returned to the caller.
JsonReply create_snapshot_reply(services::BomStore& store, const stdfs::path& instance_dir, std::string_view label) {
  auto bom = current_manifest(store);
  if (!bom) return std::unexpected(std::move(bom.error()));
  auto info = export_::save_snapshot(instance_dir, label, *bom);
  if (!info) return std::unexpected(internal(info.error()));
  return export_::snapshot_info_to_json(*info);
}

// The removal has three results: an error gives 500, false means there was no such snapshot and
// gives 404, true gives an empty success.
std::expected<void, ApiError> delete_snapshot_reply(const stdfs::path& instance_dir, std::string_view filename) {
  auto removed = export_::delete_snapshot(instance_dir, filename);
  if (!removed) return std::unexpected(internal(removed.error()));
  if (!*removed) return std::unexpected(ApiError::not_found(std::string(kSnapshotNotFound)));
  return {};
}

JsonReply restore_snapshot(services::BomStore& store, const stdfs::path& instance_dir, std::string_view filename) {
  // The callback can only return a bool, so the reason for a refusal travels out through this
  // variable.
  std::optional<ApiError> refusal;
  export_::BomDiff diff;
  std::size_t written = 0;
  auto saved = store.update([&](BillOfMaterials& bom) {
    refusal.reset();
    // Comes before the snapshot is loaded, so a restore that is then refused may still leave a new
    // backup behind.
    keep_backup(instance_dir, export_::kPreRestoreLabel, bom);
    auto snapshot = export_::load_snapshot(instance_dir, filename);
    if (!snapshot) {
      // A file that is there but cannot be read is this server's fault, not
      // the caller's; a missing or broken one is simply not a snapshot.
      const bool unreadable = snapshot.error().kind == export_::ExportError::Kind::io;
      refusal = unreadable ? internal(snapshot.error()) : ApiError::not_found(snapshot.error().display());
      // The manifest has not been touched at this point, so a refused restore leaves it as it was.
      return false;
    }
    // Must precede the move below, while the old and the new mod lists both still exist.
    diff = export_::diff_bom_mods(bom.mods, snapshot->mods);
    bom = std::move(*snapshot);
    export_::dedupe_bom_mods(bom);
    written = bom.mods.size();
    return true;
  });
  if (!saved) return std::unexpected(save_failure(std::move(saved.error())));
  // Tested after the store's own error, and before the reply, since diff and written hold nothing
  // useful when the restore was refused.
  if (refusal) return std::unexpected(std::move(*refusal));
  return nlohmann::json{{"diff", export_::bom_diff_to_json(diff)}, {"success", true}, {"totalMods", written}};
}

}  // namespace dravik::server::web::controllers::mods
