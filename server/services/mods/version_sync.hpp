#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "server/services/mods/mod_service_error.hpp"
#include "server/services/mods/mods_context.hpp"

namespace dravik::server::services {

// Beside the mods folder: jars the version sync could not read, kept for the
// administrator instead of deleted.
inline constexpr std::string_view kModsQuarantineFolder = "mods-quarantine";

inline constexpr std::string_view kUnverifiedWarning = "Unverified for MC {} ({})";

// Which mods followed a game version or loader change.
struct VersionSyncReport {
  std::vector<std::string> updated_mods;       // the new jars' file names
  std::vector<std::string> incompatible_mods;  // the rows left as they were
  std::int32_t updated_count = 0;
  std::int32_t incompatible_count = 0;
};

// Writes the new game version and loader ("vanilla" or empty: none) into the
// manifest, then looks every Modrinth and CurseForge row up again and swaps
// in the platform's file for the new combination, checked against the
// platform's hashes. The old jar and row go only once the new file is
// recorded, so a failed download keeps both; every row not updated is marked
// unverified. Unnamed jars that cannot be read as mods are moved to
// mods-quarantine beside the mods folder. A row whose file name is not a
// plain jar name is never used for a file operation. Blocking.
// Errors: Io when the mods folder cannot be made or the manifest not saved.
std::expected<VersionSyncReport, ModServiceError> sync_mods_to_version(const ModsContext& mods,
                                                                       std::string_view game_version,
                                                                       std::string_view loader_type,
                                                                       std::string_view loader_version);

}  // namespace dravik::server::services
