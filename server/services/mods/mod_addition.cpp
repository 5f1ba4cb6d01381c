#include "server/services/mods/mod_addition.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/export/mod_identity.hpp"
#include "core/log/logging.hpp"
#include "core/metadata/mod_jar_reader.hpp"
#include "core/text/case.hpp"
#include "core/util/uuid.hpp"
#include "server/services/manifest/mod_bom_operations.hpp"
#include "server/services/manifest/object_storage.hpp"
#include "server/services/mods/mod_file_names.hpp"
#include "server/services/mods/mod_file_state.hpp"
#include "server/services/mods/mod_verification.hpp"

namespace dravik::server::services {
namespace {


namespace fs = std::filesystem;
using core::export_::ModEntry;
using core::export_::ModSide;


struct Addition {
  std::string_view filename;
  std::optional<std::string_view> origin;
  const ModDetails& details;
  const DownloadedFrom* source = nullptr;  // set for a download
};

bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

void fall_back(std::optional<std::string>& field, const std::optional<std::string>& detail) {
  if (!given(field) && given(detail)) field = detail;
}

// Which rows the new one takes the place of: the same file (names compared
// under ASCII case, as the manifest de-duplicates them) or the same project
// from the same platform, by the new row's id or one its caller names.
struct Replacing {
  const ModEntry& entry;
  const std::vector<std::string>& earlier_ids;

  bool operator()(const ModEntry& row) const {
    if (core::text::ascii_iequals(row.filename, entry.filename)) return true;
    if (!row.id || !row.origin || !entry.origin || !core::text::ascii_iequals(*row.origin, *entry.origin)) return false;
    if (entry.id && *row.id == *entry.id) return true;
    return !row.id->empty() && std::ranges::find(earlier_ids, *row.id) != earlier_ids.end();
  }
};

std::string disabled_name(std::string_view name) { return std::string(name) + std::string(kDisabledSuffix); }

// Removes a left-over jar (a link is removed, never followed) unless it is
// the file just placed under another spelling; failures are logged.
void remove_old_file(const fs::path& path, const fs::path& placed) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (error || !(fs::is_regular_file(status) || fs::is_symlink(status))) return;
  if (fs::is_regular_file(status) && fs::equivalent(path, placed, error)) return;
  if (!fs::remove(path, error) && error) mods_log()->warn("Could not remove old mod file {}: {}", path.string(), error.message());
}

// What recording the row replaced, so the files can follow (or the rows come back).
struct Recorded {
  bool disabled = false;
  std::vector<ModEntry> replaced;
  std::vector<std::string> old_files;  // other names whose jars go once the new one is in place
};

// The replaced rows' state decides whether the new jar is disabled: the form
// their jar has on disk where it is there (that is what the server loads),
// else their row's flag. An unlisted ".disabled" jar of the new name counts too.
std::expected<Recorded, ModServiceError> record_row(const ModsContext& mods, ModEntry& entry,
                                                    const Replacing& is_replaced) {
  Recorded recorded;
  auto saved = mods.store->update([&](BillOfMaterials& bom) {
    recorded = {};
    const auto same_name = resolve_mod_file(mods.mods_dir, entry.filename);
    recorded.disabled = same_name.kind == ModFileState::Kind::disabled;
    for (const auto& row : bom.mods) {
      if (!is_replaced(row)) continue;
      recorded.replaced.push_back(row);
      if (!is_sanitised_mod_filename(row.filename)) {
        recorded.disabled = recorded.disabled || !row.enabled;
        continue;
      }
      const auto file = resolve_mod_file(mods.mods_dir, row.filename);
      const bool row_disabled = file.kind == ModFileState::Kind::not_found ? !row.enabled
                                                                            : file.kind == ModFileState::Kind::disabled;
      recorded.disabled = recorded.disabled || row_disabled;
      // Another spelling is another file where names are case-sensitive; where
      // they are not, remove_old_file sees it is the jar just placed.
      if (row.filename != entry.filename) recorded.old_files.push_back(row.filename);
    }
    std::erase_if(bom.mods, is_replaced);
    entry.enabled = !recorded.disabled;
    bom.mods.push_back(entry);
    core::export_::dedupe_bom_mods(bom);
    return true;
  });
  if (!saved) return std::unexpected(ModServiceError::io(std::move(saved.error())));
  return recorded;
}

// Puts the replaced rows back after the new file could not be moved in.
void restore_rows(const ModsContext& mods, const ModEntry& entry, const std::vector<ModEntry>& replaced) {
  auto restored = mods.store->update([&](BillOfMaterials& bom) {
    std::erase_if(bom.mods, [&](const ModEntry& row) { return row == entry; });
    bom.mods.insert(bom.mods.end(), replaced.begin(), replaced.end());
    core::export_::dedupe_bom_mods(bom);
    return true;
  });
  if (!restored) mods_log()->warn("Could not restore the manifest rows replaced by {}: {}", entry.filename, restored.error());
}

// Records the row, then swaps the file in: the jar (or its ".disabled" form
// when the mod was disabled) replaces any file of that name, and the jars of
// replaced rows of other names go.
std::expected<void, ModServiceError> record_and_place(const ModsContext& mods, ModEntry& entry, IncomingFile incoming,
                                                      const std::vector<std::string>& earlier_ids) {
  // The owner stays until the file is in: a delete meanwhile either comes
  // first (nothing is written) or takes the file with the rest.
  const auto owner = hold_owner(mods.hold_owner);
  if (!owner) return std::unexpected(owner.error());
  // Row and file change together: two additions of one name must not pair one's row with the other's file.
  const auto placing = mods.store->placement_lock();
  if (!placing) return std::unexpected(ModServiceError::io(std::string(kPlacementBusy)));
  auto recorded = record_row(mods, entry, Replacing{entry, earlier_ids});
  if (!recorded) return std::unexpected(std::move(recorded.error()));

  const fs::path placed = mods.mods_dir / (recorded->disabled ? disabled_name(entry.filename) : entry.filename);
  if (auto moved = incoming.move_into(placed); !moved) {
    restore_rows(mods, entry, recorded->replaced);
    return std::unexpected(std::move(moved.error()));
  }
  // One mod, one file: the other form of this name is the old one.
  remove_old_file(mods.mods_dir / (recorded->disabled ? entry.filename : disabled_name(entry.filename)), placed);
  for (const auto& old : recorded->old_files) {
    remove_old_file(mods.mods_dir / old, placed);
    remove_old_file(mods.mods_dir / disabled_name(old), placed);
  }
  return {};
}

std::expected<ModEntry, ModServiceError> add(const ModsContext& mods, IncomingFile incoming, const Addition& addition) {
  auto safe = sanitize_mod_filename(addition.filename);
  if (!safe) return std::unexpected(std::move(safe.error()));

  core::crypto::FileDigests digests;
  if (addition.source) {
    digests = addition.source->digests;
  } else {
    auto taken = core::crypto::digest_file(incoming.path());
    if (!taken) return std::unexpected(ModServiceError::io(taken.error()));
    digests = std::move(*taken);
  }

  std::string origin = normalize_mod_origin(addition.origin);
  if (origin == kOriginCurseforge && !has_curseforge_key(mods)) {
    // Nothing here can tell a real CurseForge file from any other jar.
    mods_log()->info("Recording {} as a direct file: no CurseForge key to verify it", *safe);
    origin = std::string(kOriginDirect);
  }

  ModEntry entry;
  entry.filename = *safe;
  if (origin == kOriginDirect) {
    entry.id = core::util::uuid_v4();
  } else {
    entry.id = given(addition.details.project_id) ? *addition.details.project_id : *safe;
  }
  entry.sha1 = digests.sha1;
  entry.sha256 = digests.sha256;
  entry.murmur3 = digests.fingerprint;
  entry.origin = origin;
  entry.file_size = digests.size;
  entry.side = ModSide::both;
  if (const auto domain = object_storage_domain(mods.store->env())) {
    entry.download_url = fmt::format("https://{}/objects/{}.jar", *domain, digests.sha256);
  }
  if (auto metadata = core::metadata::read_mod_jar_metadata(incoming.path())) {
    entry.title = metadata->name;
    take_jar_metadata(entry, *metadata);
  }

  if (origin == kOriginCurseforge) {
    const auto& details = addition.details;
    const auto project_id = details.project_id ? std::optional<std::string_view>(*details.project_id) : std::nullopt;
    const auto file_id = details.file_id ? std::optional<std::string_view>(*details.file_id) : std::nullopt;
    auto verified = addition.source ? verify_curseforge_download(mods, entry, project_id, file_id)
                                    : verify_curseforge_upload(mods, entry, project_id, file_id);
    if (!verified) return std::unexpected(std::move(verified.error()));
  } else if (origin == kOriginModrinth) {
    enrich_mod_from_modrinth(mods, entry);
  } else {
    enrich_mod_from_curseforge(mods, entry);
  }

  fall_back(entry.icon_url, addition.details.icon_url);
  fall_back(entry.title, addition.details.title);
  fall_back(entry.project_url, addition.details.project_url);
  if (addition.source) entry.download_url = addition.source->url;
  if (addition.details.complete) addition.details.complete(entry);

  if (auto placed = record_and_place(mods, entry, std::move(incoming), addition.details.earlier_ids); !placed) {
    return std::unexpected(std::move(placed.error()));
  }
  mods_log()->info(fmt::runtime(kAddedModLog), entry.filename, entry.file_size, origin);
  return entry;
}

}  // namespace

void take_jar_metadata(ModEntry& entry, const core::metadata::ModMetadata& metadata) {
  if (!metadata.version.empty()) entry.version = metadata.version;
  if (!metadata.description.empty()) entry.description = metadata.description;
  if (!metadata.authors.empty()) entry.author = metadata.authors;
}

std::expected<ModEntry, ModServiceError> add_mod_to_bom(const ModsContext& mods, IncomingFile incoming,
                                                        std::string_view filename,
                                                        std::optional<std::string_view> origin,
                                                        const ModDetails& details) {
  return add(mods, std::move(incoming), Addition{filename, origin, details});
}

std::expected<ModEntry, ModServiceError> add_mod_file(const ModsContext& mods, IncomingFile incoming,
                                                      std::string_view filename,
                                                      std::optional<std::string_view> origin) {
  return add_mod_to_bom(mods, std::move(incoming), filename, origin);
}

std::expected<ModEntry, ModServiceError> add_downloaded_mod(const ModsContext& mods, IncomingFile incoming,
                                                            std::string_view filename,
                                                            std::optional<std::string_view> origin,
                                                            const DownloadedFrom& source,
                                                            const ModDetails& details) {
  return add(mods, std::move(incoming), Addition{filename, origin, details, &source});
}

}  // namespace dravik::server::services
