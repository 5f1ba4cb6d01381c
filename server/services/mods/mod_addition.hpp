#pragma once

// Adding a jar to an instance: the one road by which a file the server did not
// have becomes one of its mods and a row of its client sync manifest. The file
// waits under .incoming/ while it is hashed, read and checked against its
// platform; its row is recorded first and only then is it renamed into the mods
// folder, so a refusal or a failed save leaves the earlier jar and row as they
// were. Blocking (hashing, platform requests, the manifest save): run on a worker.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/file_digests.hpp"
#include "core/export/bill_of_materials.hpp"
#include "core/metadata/mod_metadata.hpp"
#include "server/services/file_helpers/incoming_file.hpp"
#include "server/services/mods/mod_service_error.hpp"
#include "server/services/mods/mods_context.hpp"

namespace dravik::server::services {

// What an upload says about itself; each is a fallback or a claim to check.
// The last two are for callers that install from a platform's own answer or
// update a row they read, never for what a request says.
struct ModDetails {
  std::optional<std::string> icon_url{}, title{}, project_id{}, file_id{}, project_url{};
  // Other ids the same platform's earlier install of this mod may be recorded
  // under (a CurseForge file id, an id spelled as an import wrote it): those
  // rows are replaced too, and their jars go with them.
  std::vector<std::string> earlier_ids{};
  // The caller's last word on the row once it is checked and enriched, just
  // before it is recorded (a platform's display name, an updated row's texts).
  // It leaves the file name, id, origin and enabled state alone.
  std::function<void(core::export_::ModEntry&)> complete{};
};

// What a download must match before it is kept (absent = not checked).
struct ExpectedHashes {
  std::optional<std::string> sha1{}, sha512{};
  std::optional<std::uint32_t> fingerprint{};
};

inline constexpr std::string_view kAddedModLog = "Added mod {} ({} bytes, {})";
// The manifest's placement lock could not be had in time.
inline constexpr std::string_view kPlacementBusy = "Another mod is being recorded; try again";

// Checks, hashes, verifies or enriches (by origin) and records `incoming` under
// the sanitised `filename`, then moves it into mods_dir. A CurseForge claim the
// server cannot check (no key) is recorded as "direct". The row replaces every
// row of the same file name or of the same origin and id (its own or one of
// details.earlier_ids; names and origins compared under ASCII case). The jars
// of the replaced rows go, in both forms, once the new one is in place: a link
// is removed, never followed, and a row name that would leave the mods folder
// is never used. The new jar stays disabled when the mod it replaces was (by
// its jar's form on disk, else by its row). Errors: BadRequest (name,
// verification), Io (disk, manifest save), Upstream (CurseForge unreachable
// for a claim), NotFound (the owner was deleted before the file went in: it
// is held from there until the file is in place).
std::expected<core::export_::ModEntry, ModServiceError> add_mod_to_bom(const ModsContext& mods, IncomingFile incoming,
                                                                       std::string_view filename,
                                                                       std::optional<std::string_view> origin,
                                                                       const ModDetails& details = {});

// add_mod_to_bom without details.
std::expected<core::export_::ModEntry, ModServiceError> add_mod_file(const ModsContext& mods, IncomingFile incoming,
                                                                     std::string_view filename,
                                                                     std::optional<std::string_view> origin);

// Where a downloaded file came from, and its digests (already taken to check it).
struct DownloadedFrom {
  std::string url;
  core::crypto::FileDigests digests;
};

// add_mod_to_bom for a file this server downloaded: the row's downloadUrl is
// the source address, and a CurseForge file must be the one CurseForge lists
// (see verify_curseforge_download).
std::expected<core::export_::ModEntry, ModServiceError> add_downloaded_mod(const ModsContext& mods,
                                                                           IncomingFile incoming,
                                                                           std::string_view filename,
                                                                           std::optional<std::string_view> origin,
                                                                           const DownloadedFrom& source,
                                                                           const ModDetails& details = {});

// Takes a jar's version, description and authors, each when not empty.
void take_jar_metadata(core::export_::ModEntry& entry, const core::metadata::ModMetadata& metadata);

}  // namespace dravik::server::services
