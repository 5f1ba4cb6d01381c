/*
 * Moves an instance's mods to a new game version and loader. The manifest's version and loader are
 * switched first, then each row read before the switch is looked up on its platform and either
 * replaced through install_mod_from_url or marked unverified. The installs and the marks write to
 * the manifest one by one, so a run that ends early leaves the finished rows done. Jars the
 * manifest does not name are looked at last, because only then are the rows final. A failed lookup
 * or download is just an incompatible mod, while a failed save of the switch or of a mark fails
 * the whole call.
 */
#include "server/services/mods/version_sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "core/api/curseforge/records.hpp"
#include "core/fs/confined_path.hpp"
#include "core/fs/rename_no_replace.hpp"
#include "core/log/logging.hpp"
#include "core/metadata/mod_jar_reader.hpp"
#include "core/text/case.hpp"
#include "core/text/whitespace.hpp"
#include "server/services/manifest/mod_bom_operations.hpp"
#include "server/services/mods/mod_download.hpp"
#include "server/services/mods/mod_file_names.hpp"
#include "server/services/mods/mod_listing.hpp"
#include "server/services/mods/mod_verification.hpp"

namespace dravik::server::services {
namespace {

namespace fs = std::filesystem;
using core::export_::ModEntry;

// Tries at a free name in the quarantine before a jar is left where it is.
constexpr int kQuarantineNameTries = 100;


// What one platform offers for the new combination, with what its bytes must match.
struct PlatformFile {
  std::string url;
  std::string filename;
  ExpectedHashes expected;
};

// Handles rows one at a time and gathers the report. Each platform method returns the new entry,
// or nothing for whatever reason the row could not be updated, so sync_row needs just one test.
// Call sync_row for every row, then store_error, and take_report last, since it moves the report
// out.
class VersionSync {
 public:
  VersionSync(const ModsContext& mods, std::string_view game_version, std::string_view loader_type)
      : mods_(mods), game_version_(game_version), loader_type_(loader_type) {}

  void sync_row(const ModEntry& row) {
    std::optional<ModEntry> updated;
    const auto origin = core::text::ascii_lower(row.origin.value_or(""));
    // Origins are compared in lower case. A row without an id, or from any other origin, has
    // nothing to be looked up by and goes straight to the unverified branch.
    if (row.id && origin == kOriginModrinth) {
      updated = update_from_modrinth(row);
    } else if (row.id && origin == kOriginCurseforge) {
      updated = update_from_curseforge(row);
    }
    if (updated) {
      // The name reported is the new jar's, which may differ from the row's old one; the other
      // branch reports the old name, as that row stays.
      report_.updated_mods.push_back(updated->filename);
      ++report_.updated_count;
    } else {
      mark_unverified(row.filename);
      report_.incompatible_mods.push_back(row.filename);
      ++report_.incompatible_count;
    }
  }

  // The first manifest write that failed, if any.
  const std::optional<std::string>& store_error() const { return store_error_; }
  VersionSyncReport take_report() { return std::move(report_); }

 private:
  std::optional<ModEntry> update_from_modrinth(const ModEntry& row) {
    if (!mods_.modrinth) return std::nullopt;
    // The platform does the filtering by game version and loader here, so the first version in the
    // answer is taken as it comes.
    auto versions = mods_.modrinth->project_versions(*row.id, std::string(game_version_), std::string(loader_type_));
    if (!versions) {
      mods_log()->warn("Auto-update failed for Modrinth mod {}: {}", row.filename, versions.error().text());
      return std::nullopt;
    }
    // Guards both front() calls that follow.
    if (versions->empty() || versions->front().files.empty()) return std::nullopt;
    const auto& files = versions->front().files;
    const auto primary = std::ranges::find_if(files, &core::api::modrinth::VersionFile::primary);
    const auto& file = primary != files.end() ? *primary : files.front();
    PlatformFile chosen{.url = file.url, .filename = file.filename, .expected = {}};
    // Both hashes are passed on when listed, and either may be missing; no test for having at
    // least one is made here.
    if (auto sha512 = file.hashes.find("sha512"); sha512 != file.hashes.end()) chosen.expected.sha512 = sha512->second;
    chosen.expected.sha1 = core::api::modrinth::find_sha1_hash(file);
    // The project's texts come first; the old row's title and icon fill what it lacks.
    const ModDetails details{.icon_url = row.icon_url, .title = row.title, .project_id = *row.id};
    auto installed = install_mod_from_url(mods_, chosen.url, chosen.filename, kOriginModrinth, chosen.expected, details);
    if (!installed) {
      mods_log()->warn("Auto-update failed for Modrinth mod {}: {}", row.filename, installed.error().message);
      return std::nullopt;
    }
    return std::move(*installed);
  }

  std::optional<ModEntry> update_from_curseforge(const ModEntry& row) {
    // A key of blanks counts as no key, so CurseForge rows are then marked unverified without a
    // request.
    if (core::text::trim(mods_.curseforge_api_key).empty() || !mods_.curseforge) return std::nullopt;
    const auto mod_id = core::api::curseforge::parse_id_digits(*row.id);
    // An id that does not parse as a number cannot be asked for, so the row counts as not updated.
    if (!mod_id) return std::nullopt;
    auto files = mods_.curseforge->mod_files(*mod_id);
    if (!files) {
      mods_log()->warn("Auto-update check failed for CurseForge mod {}: {}", row.filename, files.error().text());
      return std::nullopt;
    }
    // CurseForge keeps game versions and loader names in one list, so both are searched for in it.
    // With {"1.20.1", "Forge"}, a sync to 1.20.1 and "forge" fits, because only the loader is
    // compared without regard to case; "1.20" would not fit. For "vanilla" the game version alone
    // decides.
    const auto fits = [&](const core::api::curseforge::File& file) {
      const auto& versions = file.game_versions;
      if (versions.empty() || std::ranges::find(versions, game_version_) == versions.end()) return false;
      return loader_type_ == "vanilla" ||
             std::ranges::any_of(versions, [&](const std::string& v) { return core::text::ascii_iequals(v, loader_type_); });
    };
    // The first fitting file in the platform's order is taken, and later ones are not compared
    // with it. If that one lacks a URL or a name, the row is given up.
    const auto file = std::ranges::find_if(*files, fits);
    if (file == files->end() || file->download_url.empty() || file->file_name.empty()) return std::nullopt;
    ExpectedHashes expected;
    expected.sha1 = core::api::curseforge::listed_sha1(*file);
    // 0 stands for no fingerprint, and a value over 32 bits would be cut by the cast, so in both
    // cases the field stays unset.
    if (file->fingerprint != 0 && file->fingerprint <= UINT32_MAX) {
      expected.fingerprint = static_cast<std::uint32_t>(file->fingerprint);
    }
    // The old row may spell the mod's id otherwise ("+12"); it is replaced all the same.
    const ModDetails details{.project_id = std::to_string(*mod_id),
                             .file_id = std::to_string(file->id),
                             .earlier_ids = {*row.id},
                             .complete = [&row](ModEntry& entry) { keep_texts(entry, row); }};
    auto installed =
        install_mod_from_url(mods_, file->download_url, file->file_name, kOriginCurseforge, expected, details);
    if (!installed) {
      mods_log()->warn("Auto-update failed for CurseForge mod {}: {}", row.filename, installed.error().message);
      return std::nullopt;
    }
    return std::move(*installed);
  }

  // The new file keeps the texts the administrator saw on the old row.
  static void keep_texts(ModEntry& entry, const ModEntry& old) {
    // Walks the optional fields through member pointers. A text the old row lacks does not wipe
    // the new one: with an old title but no old author, the title is kept and the new author
    // stays.
    for (auto field : {&ModEntry::title, &ModEntry::description, &ModEntry::icon_url, &ModEntry::author}) {
      if (old.*field) entry.*field = old.*field;
    }
  }

  // Finds the row by file name in the manifest as it is at the time of the change, not in the
  // earlier snapshot. If the row is gone by then, the change returns false and touches nothing.
  void mark_unverified(const std::string& filename) {
    const std::string warning = fmt::format(fmt::runtime(kUnverifiedWarning), game_version_, loader_type_);
    change_manifest([&](BillOfMaterials& bom) {
      const auto row = std::ranges::find(bom.mods, filename, &ModEntry::filename);
      if (row == bom.mods.end()) return false;
      row->compatible = false;
      row->warning_message = warning;
      return true;
    });
  }

  void change_manifest(const BomStore::Change& change) {
    auto saved = mods_.store->update(change);
    // Only the first failure is kept, so the error reported is the one that came first; the
    // remaining rows are still worked through.
    if (!saved && !store_error_) store_error_ = std::move(saved.error());
  }

  // A reference and two views, so the context and both strings must outlive this object.
  const ModsContext& mods_;
  const std::string_view game_version_;
  const std::string_view loader_type_;
  VersionSyncReport report_;
  std::optional<std::string> store_error_;
};

// A free name for `name` in the quarantine: the name itself, then "<name>.1", ...
std::error_code move_to_quarantine(const fs::path& from, const fs::path& quarantine, const std::string& name) {
  std::error_code ec = core::fs::rename_no_replace(from, quarantine / name);
  for (int n = 1; ec == std::errc::file_exists && n < kQuarantineNameTries; ++n) {
    ec = core::fs::rename_no_replace(from, quarantine / fmt::format("{}.{}", name, n));
  }
  return ec;
}

// Unnamed jars that cannot be read as mods leave the mods folder, which the
// server loads whole, for a folder beside it; nothing is deleted.
void quarantine_unreadable_jars(const ModsContext& mods) {
  // Read afresh, since the sync has just added and replaced rows. When it cannot be read nothing
  // is moved, because it would be unknown which jars have a row.
  auto bom = mods.store->current();
  if (!bom) return;
  fs::path folder = mods.mods_dir;
  // A path with a trailing slash has no file name: "srv/mods/" becomes "srv/mods" first, so that
  // the quarantine ends up in "srv" and not inside the mods folder.
  if (!folder.has_filename()) folder = folder.parent_path();
  const fs::path quarantine = folder.parent_path() / kModsQuarantineFolder;
  for_each_unnamed_mod_file(mods.mods_dir, bom->mods, [&](const UnnamedModFile& file) {
    // Only ".jar" in lower case: the server loads what it loads, the rest stays.
    if (file.base.size() < 4 || !file.base.ends_with(".jar")) return;
    // A jar whose metadata can be read stays, even though no row names it.
    if (core::metadata::read_mod_jar_metadata(file.path)) return;
    std::error_code ec;
    fs::create_directory(quarantine, ec);
    // symlink_status does not follow links, so a link under this name is not taken for the folder
    // and no jar is moved through it.
    if (ec || !fs::is_directory(fs::symlink_status(quarantine, ec))) return;
    // An error code is true when the move failed; the jar then stays where it was and the next one
    // is tried.
    if (auto moved = move_to_quarantine(file.path, quarantine, file.name)) {
      mods_log()->warn("Could not move unreadable jar {} to {}: {}", file.name, kModsQuarantineFolder, moved.message());
      return;
    }
    mods_log()->info("Moved unreadable jar {} to mods-quarantine", file.name);
  });
}

}  // namespace

std::expected<VersionSyncReport, ModServiceError> sync_mods_to_version(const ModsContext& mods,
                                                                       std::string_view game_version,
                                                                       std::string_view loader_type,
                                                                       std::string_view loader_version) {
  // Only the mods folder itself: an instance folder a delete took away
  // meanwhile stays away.
  if (auto made = core::fs::create_directory_beneath(mods.mods_dir.parent_path(), mods.mods_dir.filename());
      !made && made.error().errno_value != EEXIST) {
    return std::unexpected(ModServiceError::io(std::move(made.error().message)));
  }
  // Taken before the switch, and the loop below walks these rows, not the manifest that the
  // installs are changing meanwhile.
  auto snapshot = mods.store->current();
  if (!snapshot) return std::unexpected(ModServiceError::io(std::move(snapshot.error())));

  auto switched = mods.store->update([&](BillOfMaterials& bom) {
    bom.minecraft_version = std::string(game_version);
    // An existing loader entry is changed in place, so its third field is kept; a new entry starts
    // with that field empty.
    if (loader_type.empty() || core::text::ascii_iequals(loader_type, "vanilla")) {
      bom.mod_loader.reset();
    } else if (bom.mod_loader) {
      bom.mod_loader->type = std::string(loader_type);
      bom.mod_loader->version = std::string(loader_version);
    } else {
      bom.mod_loader = core::model::ModLoaderInfo{std::string(loader_type), std::string(loader_version), std::nullopt};
    }
    return true;
  });
  // Nothing has been downloaded or marked yet, so stopping here leaves the mods as they were.
  if (!switched) return std::unexpected(ModServiceError::io(std::move(switched.error())));

  VersionSync sync(mods, game_version, loader_type);
  for (const auto& row : snapshot->mods) sync.sync_row(row);
  // Every change was saved as it was made; one that could not be is the failure.
  if (sync.store_error()) return std::unexpected(ModServiceError::io(*sync.store_error()));

  quarantine_unreadable_jars(mods);
  auto report = sync.take_report();
  mods_log()->info("Version sync for MC {} / {}: {} updated, {} incompatible", game_version, loader_type,
              report.updated_count, report.incompatible_count);
  return report;
}

}  // namespace dravik::server::services
