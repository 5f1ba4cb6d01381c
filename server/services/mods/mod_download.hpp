#pragma once

// Jars from outside: downloads from the platforms' hosts, and uploads meant for
// the server alone. Blocking (download, hashing, manifest save): run on a worker.

#include <expected>
#include <optional>
#include <string_view>

#include "core/export/bill_of_materials.hpp"
#include "server/services/file_helpers/incoming_file.hpp"
#include "server/services/mods/mod_addition.hpp"
#include "server/services/mods/mod_service_error.hpp"
#include "server/services/mods/mods_context.hpp"

namespace dravik::server::services {

inline constexpr std::string_view kDownloadHashMismatch = "Download failed: {} does not match its published {}";
inline constexpr std::string_view kAddedServerOnlyLog =
    "Added custom server-side mod {} ({} bytes, strictly server-only, excluded from BOM)";

// Downloads `url` (trusted hosts only, every redirect included; at most
// kJarDownloadCap) into .incoming/, checks it against `expected` (SHA-512,
// else SHA-1, and the fingerprint), then adds it as add_mod_to_bom does with
// `details`, the source address as the row's downloadUrl. A project id in
// `details` is the row's id, so the row and jar of that project's earlier
// version (or of details.earlier_ids) are replaced, as add_mod_to_bom says.
// Nothing reaches mods_dir before it passed.
// Errors: BadRequest (name, untrusted address, verification), Upstream
// ("Download failed: ...", a hash that does not match), Io.
std::expected<core::export_::ModEntry, ModServiceError> install_mod_from_url(const ModsContext& mods,
                                                                             std::string_view url,
                                                                             std::string_view filename,
                                                                             std::optional<std::string_view> origin,
                                                                             const ExpectedHashes& expected = {},
                                                                             const ModDetails& details = {});

inline constexpr std::string_view kSharedWithPlayers = "{} is already shared with players; remove it first";
// A server-side upload that is not a jar (a ZIP archive); the reader's text follows.
inline constexpr std::string_view kNotAJar = "{} is not a mod jar: {}";
// The same for a file that is no ZIP archive at all: the reader's words
// about end records would tell the user nothing.
inline constexpr std::string_view kNotAZipJar = "{} is not a mod jar (not a ZIP archive).";

// Puts an uploaded jar into mods_dir for the server alone: no platform is
// asked and no client is told. A name that has a manifest row is refused
// (conflict, kSharedWithPlayers): its jar is offered to players, and
// replacing it would hand them the server's own file. A file that is not a
// ZIP archive is refused (BadRequest, kNotAZipJar), and so is a damaged one
// (kNotAJar), and so is one whose owner was deleted meanwhile (NotFound).
// The entry returned (origin "server_custom", side server) is for the reply only.
std::expected<core::export_::ModEntry, ModServiceError> add_server_only_mod(const ModsContext& mods,
                                                                            IncomingFile incoming,
                                                                            std::string_view filename);

}  // namespace dravik::server::services
