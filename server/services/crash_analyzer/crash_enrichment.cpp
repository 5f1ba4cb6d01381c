/*
 * Looks beyond the log for a fix and puts it into the crash analysis as its primary action. For a
 * missing dependency it asks Modrinth and then CurseForge for a file to install; for duplicate
 * mods it reads the metadata of the jars in the mods folder and picks one to remove. One deadline
 * covers the whole search and is tested between steps, so a call already under way is not cut
 * short. A failed request, an unreadable jar or an empty result is not reported as an error: the
 * search moves on or ends without a proposal.
 */
#include "server/services/crash_analyzer/crash_enrichment.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <compare>
#include <map>
#include <optional>
#include <utility>

#include "core/api/versions/compare_versions.hpp"
#include "core/fs/confined_path.hpp"
#include "core/metadata/mod_jar_reader.hpp"
#include "core/model/instance_id.hpp"
#include "core/text/case.hpp"
#include "core/text/whitespace.hpp"
#include "server/services/crash_analyzer/crash_signatures.hpp"
#include "server/services/mods/platform_install.hpp"

namespace dravik::server::services::crash_analyzer {
namespace {

namespace fs = std::filesystem;
namespace modrinth = core::api::modrinth;
namespace curseforge = core::api::curseforge;
using Clock = std::chrono::steady_clock;

// The leading hyphen matters: "sodium-neoforge" does not end with "-forge", so the order of the
// entries cannot cause a wrong cut.
constexpr std::array<std::string_view, 5> kLoaderSuffixes = {"-forge", "-fabric", "-neoforge", "-quilt", "-common"};
constexpr std::string_view kInstallTitle = "Missing Dependency: {} (1-Click Install Available)";
constexpr std::string_view kModsFolder = "mods";

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. The two
// bytes C3 A9 therefore count as one.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// What every step of a search needs. `platforms` is held by reference and must outlive the lookup;
// an empty optional means no filter on that property.
struct Lookup {
  const ModPlatforms& platforms;
  std::optional<std::string> game_version;
  std::optional<std::string> loader;
  Clock::time_point deadline;

  bool in_time() const { return Clock::now() < deadline; }
};

using Proposal = MissingModInstall;

// The first version's primary (else first) file, as an install of `project`.
std::optional<Proposal> modrinth_proposal(const Lookup& lookup, const std::string& project,
                                          std::optional<std::string> display) {
  if (!lookup.platforms.modrinth || !lookup.in_time()) return std::nullopt;
  auto versions = lookup.platforms.modrinth->project_versions(project, lookup.game_version, lookup.loader);
  // The time is tested again because the request itself may have used up what was left.
  if (!versions || versions->empty() || !lookup.in_time()) return std::nullopt;
  const modrinth::Version& version = versions->front();
  const modrinth::VersionFile* file = primary_file(version);
  if (file == nullptr) return std::nullopt;
  // The shown name is the caller's if given, then the version's own name, then the project's id.
  std::string name = display ? *display : (version.name.empty() ? project : version.name);
  return Proposal{InstallMissingMod{"modrinth", project, name, file->filename, file->url, version.version_number},
                  name};
}

std::optional<Proposal> modrinth_search_proposal(const Lookup& lookup, const std::string& query) {
  if (!lookup.platforms.modrinth || !lookup.in_time()) return std::nullopt;
  auto hits = lookup.platforms.modrinth->search(
      modrinth::SearchQuery{.text = query, .game_version = lookup.game_version, .loader = lookup.loader});
  if (!hits || hits->empty()) return std::nullopt;
  const modrinth::SearchHit& hit = hits->front();
  // The search only finds the project; its file comes from the same version request as a direct
  // hit. The title is passed along so that it is shown instead of a version name.
  return modrinth_proposal(lookup, hit.project_id, hit.title);
}

std::optional<Proposal> curseforge_proposal(const Lookup& lookup, const std::string& query) {
  if (!lookup.platforms.curseforge || !lookup.in_time()) return std::nullopt;
  auto mods = lookup.platforms.curseforge->search(curseforge::SearchQuery{
      .text = query, .game_version = lookup.game_version, .loader = lookup.loader, .kind = "mod"});
  if (!mods || mods->empty() || !lookup.in_time()) return std::nullopt;
  const curseforge::Mod& mod = mods->front();
  if (mod.latest_files.empty()) return std::nullopt;
  // The first file is the fallback. It gives way to the first one that lists the wanted game
  // version, and stays chosen when none does or no version was asked for.
  const curseforge::File* chosen = &mod.latest_files.front();
  for (const curseforge::File& file : mod.latest_files) {
    if (lookup.game_version && std::ranges::find(file.game_versions, *lookup.game_version) != file.game_versions.end()) {
      chosen = &file;
      break;
    }
  }
  // Without an address there is nothing to install, so the mod is not proposed.
  if (chosen->download_url.empty()) return std::nullopt;
  return Proposal{InstallMissingMod{"curseforge", std::to_string(mod.id), mod.name, chosen->file_name,
                                    chosen->download_url, chosen->display_name},
                  mod.name};
}

// Tries the relevant lines in order and takes the first id found. Each line is examined together
// with the full list, which the extraction takes as a second argument.
std::optional<std::string> dependency_of(const CrashAnalysis& analysis) {
  for (const std::string& line : analysis.relevant_log_lines) {
    if (auto id = extract_dependency_id(line, analysis.relevant_log_lines)) return id;
  }
  return std::nullopt;
}

// Goes from the most exact source to the loosest: the name taken as a Modrinth project, then a
// Modrinth search, then a CurseForge search. Each is asked only when the one before gave nothing.
std::optional<Proposal> find_in(const Lookup& lookup, std::string_view dependency) {
  const std::string name = normalize_mod_name(dependency);
  auto proposal = modrinth_proposal(lookup, name, std::nullopt);
  if (!proposal) proposal = modrinth_search_proposal(lookup, name);
  if (!proposal) proposal = curseforge_proposal(lookup, name);
  // An answer that came after the deadline is not used.
  if (!lookup.in_time()) return std::nullopt;
  return proposal;
}

void propose_missing_mod(const Lookup& lookup, CrashAnalysis& analysis) {
  const auto dependency = dependency_of(analysis);
  if (!dependency) return;
  auto proposal = find_in(lookup, *dependency);
  if (!proposal) return;
  // Title and action change together, so the 1-click wording appears only when there is an action
  // behind it.
  analysis.title = fmt::format(kInstallTitle, proposal->display_name);
  analysis.primary_action = std::move(proposal->action);
}

struct JarIdentity {
  std::string file_name;
  std::string version;
};

// Two jars of one mod are told apart by what they say they are, not by
// their names: "fabric-api" and "fabric-language-kotlin" share a prefix
// and are different mods. Of the last mod found twice, the older copy
// (ties: the one listed first) is proposed for deletion and the newest kept.
std::optional<RemoveDuplicateMod> scan_duplicates(const fs::path& instance_dir, Clock::time_point deadline) {
  std::vector<std::pair<std::string, std::vector<JarIdentity>>> mods;  // by mod id, in listing order
  for (const fs::path& jar : list_jar_files(instance_dir / kModsFolder)) {
    // Running out of time gives no answer at all, since a copy not yet read could change which jar
    // is oldest or newest.
    if (Clock::now() >= deadline) return std::nullopt;
    const std::string name = jar.filename().string();
    auto opened = core::fs::open_beneath_for_reading(instance_dir, fs::path(kModsFolder) / name);
    // A jar that cannot be opened, or below one without a usable id, is passed over; the rest are
    // still compared.
    if (!opened) continue;
    auto metadata = core::metadata::read_mod_jar_metadata(std::move(*opened), jar);
    if (!metadata || metadata->id.empty() || metadata->id == "minecraft") continue;
    auto same = std::ranges::find_if(mods, [&](const auto& mod) { return mod.first == metadata->id; });
    if (same == mods.end()) {
      mods.emplace_back(metadata->id, std::vector<JarIdentity>{});
      same = std::prev(mods.end());
    }
    same->second.push_back(JarIdentity{name, metadata->version});
  }
  // A group's place is set by its first jar. With mods listed as a, b, b, a, the group of b stands
  // last and is the one reported.
  for (auto mod = mods.rbegin(); mod != mods.rend(); ++mod) {
    const auto& jars = mod->second;
    if (jars.size() < 2) continue;
    const JarIdentity* oldest = &jars.front();
    const JarIdentity* newest = &jars.front();
    for (const JarIdentity& jar : jars) {
      // The two comparisons treat ties differently on purpose. For two jars of version 1.0,
      // `oldest` stays on the first and `newest` moves to the second, so the jar to delete and the
      // jar to keep are never the same file.
      if (core::api::versions::compare_versions(jar.version, oldest->version) < 0) oldest = &jar;
      if (core::api::versions::compare_versions(jar.version, newest->version) >= 0) newest = &jar;
    }
    return RemoveDuplicateMod{oldest->file_name, newest->file_name};
  }
  return std::nullopt;
}

}  // namespace

// Runs the same search without an analysis to change. Both strings become set filters here, even
// when they are empty.
std::optional<MissingModInstall> find_missing_mod(const ModPlatforms& platforms, std::string_view dependency,
                                                  const std::string& game_version, const std::string& loader,
                                                  Clock::time_point deadline) {
  return find_in(Lookup{platforms, game_version, loader, deadline}, dependency);
}

std::optional<RemoveDuplicateMod> find_duplicate_jars(const fs::path& instance_dir, Clock::time_point deadline) {
  return scan_duplicates(instance_dir, deadline);
}

// Brings the spellings of a mod's name to one form for lookups: "Cloth_Config-Fabric" becomes
// "cloth-config". The steps build on each other, as suffixes and special names are matched in
// lower case with hyphens.
std::string normalize_mod_name(std::string_view text) {
  std::string name = core::text::to_lower(core::text::trim(text));
  std::ranges::replace(name, '_', '-');
  for (const std::string_view suffix : kLoaderSuffixes) {
    if (!name.ends_with(suffix)) continue;
    // A suffix is cut only if at least three characters remain: "abc-forge" becomes "abc", but
    // "ab-forge" is left alone. The loop ends either way, so "lib-common-forge" loses just its
    // last part and becomes "lib-common".
    if (code_points(name) >= code_points(suffix) + 3) name.resize(name.size() - suffix.size());
    break;
  }
  // Compared after the cut, so a name that is reduced to one of these is replaced too.
  if (name == "fabric") return "fabric-api";
  if (name == "cloth-config2") return "cloth-config";
  return name;
}

// Lists the jars directly inside `folder`, in the order the file system gives them. A missing or
// unreadable folder gives an empty list, and an error midway gives the jars found so far; the
// error code overloads keep both from throwing.
std::vector<fs::path> list_jar_files(const fs::path& folder) {
  std::vector<fs::path> jars;
  std::error_code error;
  fs::directory_iterator listing(folder, error);
  if (error) return jars;
  for (; listing != fs::directory_iterator(); listing.increment(error)) {
    if (error) break;
    const std::string name = listing->path().filename().string();
    const auto dot = name.rfind('.');
    // Names without a dot are skipped, and so is a bare ".jar", whose only dot comes first.
    if (dot == std::string::npos || dot == 0) continue;
    // Only the text after the last dot counts, case included: "mod.jar.disabled" and "mod.JAR" are
    // both left out.
    if (std::string_view(name).substr(dot + 1) == "jar") jars.push_back(listing->path());
  }
  return jars;
}

void enrich_crash_analysis(const instance::InstanceLookup& instances, const ModPlatforms& platforms,
                           std::string_view instance_id, const fs::path&, CrashAnalysis& analysis,
                           Clock::time_point deadline) {
  // Other categories leave before any folder or platform is consulted.
  if (analysis.category != CrashCategory::missingDependency && analysis.category != CrashCategory::duplicateMods) {
    return;
  }
  const auto instance_dir = core::model::instance_folder(instances.instances_dir(), instance_id);
  if (!instance_dir) return;
  auto config = instances.get_instance(instance_id);
  if (!config) return;
  // An instance without a mod loader searches with "vanilla" as its loader filter, not without a
  // filter.
  Lookup lookup{platforms, config->minecraft_version,
                config->mod_loader ? config->mod_loader->type : std::string("vanilla"), deadline};
  if (analysis.category == CrashCategory::missingDependency) {
    propose_missing_mod(lookup, analysis);
  } else {
    // When no pair is found, the primary action from the diagnosis stays as it was.
    if (auto removal = find_duplicate_jars(*instance_dir, deadline)) analysis.primary_action = std::move(*removal);
  }
}

}  // namespace dravik::server::services::crash_analyzer
