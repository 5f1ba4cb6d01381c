#pragma once

// Packs added by naming them: a Modrinth project (optionally a version), or a
// download address with a file name (how CurseForge packs arrive). Every
// download comes from a trusted host, waits in `.incoming/`, and is checked
// before it is kept.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/export/bill_of_materials.hpp"
#include "server/services/mods/mod_service_error.hpp"
#include "server/services/packs/packs_context.hpp"

namespace dravik::server::services {

inline constexpr std::string_view kModrinthPackPages = "https://modrinth.com";
inline constexpr std::string_view kPackInstallNeedsSource = "projectId or (downloadUrl and filename) is required";
inline constexpr std::string_view kCurseForgePackNeedsAddress =
    "downloadUrl and filename are required for curseforge pack installation";
inline constexpr std::string_view kNoPackVersion = "No matching pack version found";
inline constexpr std::string_view kNoPackFile = "No downloadable file found in version";

// The body of a pack install request (fileId plays no part for packs).
struct PackInstallRequest {
  std::optional<std::string> origin{};
  std::optional<std::string> project_id{};
  std::optional<std::string> version_id{};
  std::optional<std::string> download_url{};
  std::optional<std::string> filename{};
};

// By address when both downloadUrl and filename are given (origin as sent,
// "modrinth" when absent), else from the Modrinth project. Blocking.
std::expected<core::export_::PackEntry, ModServiceError> install_pack(const PacksContext& packs, PackKind kind,
                                                                      const PackInstallRequest& request);

// Downloads the address (trusted hosts only, every redirect included; a
// status other than 2xx is Upstream) and imports it under `filename`, its row
// carrying the address. A pack by address called Modrinth is recorded as
// "direct": nothing ties an address to a Modrinth project. Blocking.
std::expected<core::export_::PackEntry, ModServiceError> download_pack_file(const PacksContext& packs,
                                                                            std::string_view url,
                                                                            std::string_view filename,
                                                                            std::string_view origin, PackKind kind);

}  // namespace dravik::server::services
