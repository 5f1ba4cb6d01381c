#pragma once

// Every way a resource or shader pack arrives (upload, Modrinth, a download
// address) ends here: the file waits in `.incoming/` while it is checked,
// hashed, identified and verified, its row is recorded, and only then is it
// renamed into the pack folder. A failure at any step keeps the old file and row.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/export/bill_of_materials.hpp"
#include "server/services/file_helpers/incoming_file.hpp"
#include "server/services/mods/mod_service_error.hpp"
#include "server/services/packs/packs_context.hpp"
#include "server/services/packs/packs_log.hpp"

namespace dravik::server::services {

inline constexpr std::string_view kSecurityValidationFailed = "Security validation failed: {}";

// What the caller knows of a pack it imports; all optional.
struct PackImportMeta {
  std::optional<std::string> origin{};
  std::optional<std::string> icon_url{};
  std::optional<std::string> title{};
  std::optional<std::string> expected_project_id{};
  std::optional<std::string> expected_file_id{};
  std::optional<std::string> project_url{};
};

// "shaderpack" or "resourcepack", as log lines and project pages name a kind.
std::string_view pack_kind_word(PackKind kind);

// The pack's safe file name (see core::export_::sanitize_pack_filename);
// BadRequest "filename is required" for an empty name.
std::expected<std::string, ModServiceError> pack_file_name(std::string_view offered);

// Whether recording `incoming` removes `existing` from its list: the same file
// name, or the same id from the same origin (ASCII case ignored).
bool replaces_pack_entry(const core::export_::PackEntry& existing, const core::export_::PackEntry& incoming);

// Digests a download must match before it is looked at further (absent: not checked).
struct PackExpectedHashes {
  std::optional<std::string> sha1{};
  std::optional<std::string> sha512{};
  std::string source_name{};  // the file as its platform names it, for the message
};

// A pack that passed every check and waits to be recorded.
struct PreparedPack {
  IncomingFile file;
  core::export_::PackEntry row;
  PackKind kind;
};

// Checks, hashes, identifies and (origin "curseforge") verifies the file, and
// builds its row. A CurseForge claim the server cannot check (no key) is
// treated as "direct". With `expected`, a file whose SHA-512 (when listed,
// else SHA-1) differs is refused first: BadRequest "Modrinth pack hash
// mismatch for {}: expected SHA512 {}, got {}". Writes nothing. Blocking.
std::expected<PreparedPack, ModServiceError> prepare_pack_file(const PacksContext& packs, IncomingFile incoming,
                                                               std::string_view file_name, PackKind kind,
                                                               const PackImportMeta& meta,
                                                               const std::optional<PackExpectedHashes>& expected = {});

// Records the row (replacing the rows it replaces) and then renames the file
// into the pack folder (made when missing); when the rename fails the earlier
// rows come back. Files of replaced rows under other names are removed. The
// owner is held meanwhile: one deleted before is NotFound. Blocking.
std::expected<core::export_::PackEntry, ModServiceError> record_pack_file(const PacksContext& packs,
                                                                          PreparedPack prepared);

// prepare_pack_file, then record_pack_file.
std::expected<core::export_::PackEntry, ModServiceError> import_pack_file(const PacksContext& packs,
                                                                          IncomingFile incoming,
                                                                          std::string_view file_name, PackKind kind,
                                                                          const PackImportMeta& meta);

// An uploaded pack already on disk (the request body's file): taken into the
// kind's `.incoming/` and imported.
std::expected<core::export_::PackEntry, ModServiceError> upload_pack(const PacksContext& packs, PackKind kind,
                                                                     const std::filesystem::path& upload,
                                                                     std::string_view file_name,
                                                                     const PackImportMeta& meta);

}  // namespace dravik::server::services
