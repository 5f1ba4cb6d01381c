#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/services/mods/mod_service_error.hpp"
#include "server/services/mods/mods_context.hpp"

namespace dravik::server::services {

inline constexpr std::string_view kModpackVersionNotFound = "Modpack version not found";
inline constexpr std::string_view kModpackNoArchive = "Selected version does not contain a valid .mrpack file";
inline constexpr std::string_view kModpackRejectedUrl = "Rejected modpack download URL (host is not an allowed CDN): {}";
inline constexpr std::string_view kModpackDownloadFailed = "Modpack download failed: {}";
inline constexpr std::string_view kModpackHashMismatch = "Modpack download failed: {} does not match its published {}";
inline constexpr std::string_view kModpackEntryUnchecked = "Modpack lists no sha1 or sha512 hash for {}";

struct ModpackInstallResult {
  std::int32_t installed_count = 0;
  std::vector<std::string> failed_mods;  // file names, in index order
  std::string message;                   // "Installed modpack (N mods)[, M failed]"
};

// Installs the mods of a Modrinth modpack version (the given one, else the
// first listed): its .mrpack is downloaded from a trusted host and checked
// against the version's hash, then every file its index lists under mods/ is
// installed one after another through the checked mod download, against the
// digests the index lists. Configs, resource packs and anything else the pack
// holds are left alone; the archive is not kept. A mod the server does not
// support is recorded for clients only. A mod that fails is named in
// `failed_mods` and the others go on. Blocking: run it on the worker pool.
std::expected<ModpackInstallResult, ModServiceError> install_mrpack_modpack(const ModsContext& mods,
                                                                          std::string_view project_id,
                                                                          std::optional<std::string_view> version_id);

}  // namespace dravik::server::services
