#pragma once

#include <filesystem>
#include <string>

#include "server/services/import/import_analysis.hpp"

namespace dravik::server::services {

inline constexpr std::string_view kDefaultImportName = "Imported Server";
// The game version an import launches with when neither the request nor the
// world names one (the browser offers the analysis' version, else this).
inline constexpr std::string_view kDefaultImportGameVersion = "1.21.4";

// The config folders and player lists an import carries over, in this order.
inline constexpr std::string_view kImportConfigFolders[] = {"config", "defaultconfigs", "kubejs", "openloader",
                                                            "worldedit"};
inline constexpr std::string_view kImportPlayerLists[] = {"whitelist.json", "ops.json", "banned-players.json",
                                                          "banned-ips.json", "usercache.json"};

// Looks at an unpacked server folder and tells what an import would bring.
// Reads only; never fails: what cannot be read is left out.
ImportAnalysis analyze_unpacked_server(const std::string& import_id, const std::filesystem::path& unpacked);

// A jar file name in any letter case ("Mod.JAR"), not ".jar" alone.
bool is_jar_name(const std::filesystem::path& name);

}  // namespace dravik::server::services
