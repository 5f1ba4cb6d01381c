/*
 * Takes a waiting pack file through checking, hashing and identification, then swaps it into the
 * pack list and folder. prepare_pack_file works on the waiting file alone and builds the row;
 * record_pack_file holds the owner, takes the placement lock, saves the new row, moves the file,
 * and cleans up what was replaced. import_pack_file runs the two in turn, while a caller that must
 * adjust the row, for instance with a platform's project data, calls them separately and edits the
 * PreparedPack in between.
 */
#include "server/services/packs/pack_import.hpp"

#include <fcntl.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/archive/archive_budget.hpp"
#include "core/crypto/file_digests.hpp"
#include "core/export/filenames.hpp"
#include "core/log/logging.hpp"
#include "core/metadata/pack_extractor.hpp"
#include "core/text/case.hpp"
#include "core/text/whitespace.hpp"
#include "core/util/uuid.hpp"
#include "server/services/manifest/mod_bom_operations.hpp"
#include "server/services/packs/pack_archive_check.hpp"
#include "server/services/packs/pack_curseforge.hpp"

namespace dravik::server::services {
namespace {

namespace fs = std::filesystem;
using core::export_::PackEntry;

constexpr std::string_view kModrinthHashMismatch = "Modrinth pack hash mismatch for {}: expected {} {}, got {}";

constexpr std::string_view kRecordBusy = "Another pack is being recorded; try again";


// An origin the server can vouch for; a CurseForge claim without a key to check it is not one.
std::string effective_origin(const PacksContext& packs, const PackImportMeta& meta) {
  std::string origin = normalize_mod_origin(meta.origin);
  // The downgrade has effects further on: a direct pack gets the strict file type check and a
  // random id.
  if (origin == kOriginCurseforge && !can_verify_curseforge_packs(packs)) return std::string(kOriginDirect);
  return origin;
}

std::expected<void, ModServiceError> check_pack_archive(const fs::path& file, std::string_view name, bool strict) {
  // O_NOFOLLOW makes the open fail when the file itself is a symbolic link, and O_CLOEXEC keeps
  // the descriptor out of programs the server starts.
  core::fs::OwnedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::unexpected(ModServiceError::io(std::error_code(errno, std::generic_category())));
  auto checked = sanitize_resource_pack_zip(std::move(fd), name, core::archive::ArchiveBudget::for_pack_import(), strict);
  if (!checked) return std::unexpected(ModServiceError::bad_request(fmt::format(kSecurityValidationFailed, checked.error().text())));
  return {};
}

// Reads the pack's own description and version; the version guess goes by
// the name the pack will carry, not its waiting name. Unreadable: nothing.
void read_pack_metadata(PackEntry& row, const fs::path& file, PackKind kind) {
  if (kind == PackKind::resourcepacks) {
    if (auto read = core::metadata::read_resource_pack_metadata(file, row.filename)) {
      row.description = std::move(read->description);
      row.version = std::move(read->version);
      row.pack_format = read->pack_format;
    }
    return;
  }
  if (auto read = core::metadata::read_shader_pack_metadata(file, row.filename)) {
    row.description = std::move(read->description);
    row.version = std::move(read->version);
  }
}

bool same_hex(std::string_view listed, std::string_view computed) {
  // Only the listed digest is normalised, so " ABC1 " equals "abc1"; the computed one is taken to
  // be lower-case already.
  return core::text::ascii_lower(core::text::trim(listed)) == computed;
}

std::expected<void, ModServiceError> matches_expected(const core::crypto::FileDigests& digests,
                                                      const PackExpectedHashes& expected) {
  auto refuse = [&](std::string_view algorithm, const std::string& listed, const std::string& computed) {
    return std::unexpected(ModServiceError::bad_request(
        fmt::format(kModrinthHashMismatch, expected.source_name, algorithm, listed, computed)));
  };
  // SHA-512 settles it when listed, and SHA-1 is then not compared. With neither listed, the file
  // passes.
  if (expected.sha512) {
    if (!same_hex(*expected.sha512, digests.sha512)) return refuse("SHA512", *expected.sha512, digests.sha512);
  } else if (expected.sha1) {
    if (!same_hex(*expected.sha1, digests.sha1)) return refuse("SHA1", *expected.sha1, digests.sha1);
  }
  return {};
}

void fill_when_missing(std::optional<std::string>& field, const std::optional<std::string>& offered) {
  // An empty string counts as missing on both sides: it gets replaced, but does not replace
  // anything.
  if ((!field || field->empty()) && offered && !offered->empty()) field = offered;
}

// A row's file may be touched only when its name is its own safe form.
bool names_own_file(const PackEntry& row) {
  const auto safe = core::export_::sanitize_pack_filename(row.filename);
  return safe && *safe == row.filename;
}

}  // namespace

std::string_view pack_kind_word(PackKind kind) {
  return kind == PackKind::shaderpacks ? "shaderpack" : "resourcepack";
}

std::expected<std::string, ModServiceError> pack_file_name(std::string_view offered) {
  auto safe = core::export_::sanitize_pack_filename(offered);
  if (!safe) return std::unexpected(ModServiceError::bad_request(std::move(safe.error())));
  return std::move(*safe);
}

bool replaces_pack_entry(const PackEntry& existing, const PackEntry& incoming) {
  if (existing.filename == incoming.filename) return true;
  // Direct packs get a fresh random id on import, so they replace one another by file name; the id
  // rule serves packs whose platform id recurs.
  return incoming.id && existing.id && incoming.origin && existing.origin &&
         core::text::ascii_iequals(*incoming.origin, *existing.origin) &&
         *incoming.id == *existing.id;
}

std::expected<PreparedPack, ModServiceError> prepare_pack_file(const PacksContext& packs, IncomingFile incoming,
                                                               std::string_view file_name, PackKind kind,
                                                               const PackImportMeta& meta,
                                                               const std::optional<PackExpectedHashes>& expected) {
  auto safe = pack_file_name(file_name);
  if (!safe) return std::unexpected(std::move(safe.error()));

  auto digests = core::crypto::digest_file(incoming.path());
  if (!digests) return std::unexpected(ModServiceError::io(digests.error()));
  if (expected) {
    auto matched = matches_expected(*digests, *expected);
    if (!matched) return std::unexpected(std::move(matched.error()));
  }
  const std::string origin = effective_origin(packs, meta);
  // Strict applies to direct packs. For other origins the file types go unchecked, but entry names
  // and the archive budget still count.
  auto checked = check_pack_archive(incoming.path(), *safe, origin == kOriginDirect);
  if (!checked) return std::unexpected(std::move(checked.error()));

  PackEntry row;
  row.filename = *safe;
  if (origin == kOriginDirect) {
    row.id = core::util::uuid_v4();
  } else {
    row.id = meta.expected_project_id && !meta.expected_project_id->empty() ? *meta.expected_project_id : *safe;
  }
  row.sha1 = digests->sha1;
  row.murmur3 = digests->fingerprint;
  row.origin = origin;
  row.file_size = digests->size;
  row.sanitized = true;
  // Needs row.filename set above, as the version may be guessed from it.
  read_pack_metadata(row, incoming.path(), kind);

  if (origin == kOriginCurseforge) {
    // Runs after the digests are in the row, because the verification compares them and may
    // replace the SHA-1.
    auto verified = verify_curseforge_pack(packs, row, meta);
    if (!verified) return std::unexpected(std::move(verified.error()));
  }
  // These come last so that values found by the verification win over what the caller offered.
  fill_when_missing(row.icon_url, meta.icon_url);
  fill_when_missing(row.title, meta.title);
  fill_when_missing(row.project_url, meta.project_url);
  // The file is moved out here and not earlier, since the steps above still read incoming.path().
  return PreparedPack{std::move(incoming), std::move(row), kind};
}

std::expected<PackEntry, ModServiceError> record_pack_file(const PacksContext& packs, PreparedPack prepared) {
  // Refers into prepared, so it is valid until the row is moved out at the return.
  const PackEntry& row = prepared.row;
  const PackKind kind = prepared.kind;
  // The owner stays until the file is in: a delete meanwhile either comes
  // first (nothing is written) or takes the file with the rest.
  const auto owner = hold_owner(packs.hold_owner);
  if (!owner) return std::unexpected(owner.error());
  // Row and file change together: two imports of one name must not pair one's row with the other's file.
  const auto placing = packs.store->placement_lock();
  if (!placing) return std::unexpected(ModServiceError::io(std::string(kRecordBusy)));
  std::vector<PackEntry> before;
  std::set<std::string> kept;  // file names the list still holds
  auto saved = packs.store->update([&](BillOfMaterials& bom) {
    auto& rows = pack_rows(bom, kind);
    // Copied inside the update, so it is the list as this change found it; the rollback and the
    // clean-up both work from it.
    before = rows;
    // An old "a.zip" with id 5 from Modrinth gives way to a new "b.zip" with the same id and
    // origin; its file is removed further down.
    std::erase_if(rows, [&](const PackEntry& existing) { return replaces_pack_entry(existing, row); });
    rows.push_back(row);
    // Gathered after the new row is added, so the name just written is protected from the
    // clean-up.
    for (const auto& r : rows) kept.insert(r.filename);
    return true;
  });
  if (!saved) return std::unexpected(ModServiceError::io(std::move(saved.error())));

  const fs::path folder = packs.folder(kind);
  auto moved = prepared.file.move_into(folder / row.filename);
  if (!moved) {
    // The old file is still in place, so its row goes back with it.
    auto restored = packs.store->update([&](BillOfMaterials& bom) {
      pack_rows(bom, kind) = before;
      return true;
    });
    // A failed rollback is logged, and the caller still gets the error of the move.
    if (!restored) packs_log()->warn("Could not restore the {} rows after a failed move: {}", pack_kind_word(kind), restored.error());
    return std::unexpected(std::move(moved.error()));
  }

  for (const auto& old : before) {
    // Removal needs three things: no remaining row uses the name, this import replaced the row,
    // and the stored name is in its safe form, so odd names from the manifest are left alone.
    if (kept.contains(old.filename) || !replaces_pack_entry(old, row) || !names_own_file(old)) continue;
    std::error_code error;
    fs::remove(folder / old.filename, error);
    if (error) packs_log()->warn("Could not remove replaced {} {}: {}", pack_kind_word(kind), old.filename, error.message());
  }
  // Requires row.origin to be set, which prepare_pack_file does for each row it builds.
  packs_log()->info("Added {} {} ({} bytes, {})", pack_kind_word(kind), row.filename, row.file_size, *row.origin);
  return std::move(prepared.row);
}

std::expected<PackEntry, ModServiceError> import_pack_file(const PacksContext& packs, IncomingFile incoming,
                                                           std::string_view file_name, PackKind kind,
                                                           const PackImportMeta& meta) {
  auto prepared = prepare_pack_file(packs, std::move(incoming), file_name, kind, meta);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return record_pack_file(packs, std::move(*prepared));
}

std::expected<PackEntry, ModServiceError> upload_pack(const PacksContext& packs, PackKind kind,
                                                      const fs::path& upload, std::string_view file_name,
                                                      const PackImportMeta& meta) {
  auto incoming = IncomingFile::adopt(incoming_dir_beside(packs.folder(kind)), upload);
  if (!incoming) return std::unexpected(std::move(incoming.error()));
  return import_pack_file(packs, std::move(*incoming), file_name, kind, meta);
}

}  // namespace dravik::server::services
