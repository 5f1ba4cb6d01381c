#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/curseforge/client.hpp"
#include "core/api/modrinth/client.hpp"
#include "server/instance/instance_lookup.hpp"
#include "server/services/crash_analyzer/crash_types.hpp"

namespace dravik::server::services::crash_analyzer {

// The mod platforms a missing mod is looked up on; one left empty is not asked.
struct ModPlatforms {
  std::shared_ptr<const core::api::modrinth::Client> modrinth{};
  std::shared_ptr<const core::api::curseforge::Client> curseforge{};
};

// Completes a missing-dependency or duplicate-mod diagnosis with a ready
// fix found in the instance's mods folder and on the mod platforms; other
// diagnoses are left alone. Platform lookups give up at `deadline`, and an
// answer that comes after it is not used. The mods folder is the instance's
// own (`server_dir` is where its server runs and holds no jars the panel
// manages; `instances` gives it and the game version and loader looked up
// for). Blocking: run it on a worker.
void enrich_crash_analysis(const instance::InstanceLookup& instances, const ModPlatforms& platforms,
                           std::string_view instance_id, const std::filesystem::path& server_dir,
                           CrashAnalysis& analysis, std::chrono::steady_clock::time_point deadline);

// An install of the missing mod `dependency` names, from Modrinth by its
// normalised name, else Modrinth's first search hit, else CurseForge's;
// `display_name` is what the title names. None when nothing is found in time.
struct MissingModInstall {
  InstallMissingMod action;
  std::string display_name;
};
std::optional<MissingModInstall> find_missing_mod(const ModPlatforms& platforms, std::string_view dependency,
                                                  const std::string& game_version, const std::string& loader,
                                                  std::chrono::steady_clock::time_point deadline);

// Of two jars in the instance's `mods` folder that say they are the same
// mod (their metadata's id), the older one to delete and the newer to keep;
// with several such mods, the last one listed. Jars are opened beneath
// `instance_dir` only. None when there is no pair (or the deadline passed).
std::optional<RemoveDuplicateMod> find_duplicate_jars(const std::filesystem::path& instance_dir,
                                                      std::chrono::steady_clock::time_point deadline);

// The form of a mod id the platforms know: trimmed, lower-cased, "_" as
// "-", one loader suffix cut ("-forge", "-fabric", "-neoforge", "-quilt",
// "-common", when at least 3 characters stay), and the two well-known
// renames ("fabric" is "fabric-api", "cloth-config2" is "cloth-config").
std::string normalize_mod_name(std::string_view text);

// The folder's entries whose name ends in ".jar" (exact case; a name that is
// only the extension does not count), in listing order; none when the folder
// cannot be listed.
std::vector<std::filesystem::path> list_jar_files(const std::filesystem::path& folder);

}  // namespace dravik::server::services::crash_analyzer
