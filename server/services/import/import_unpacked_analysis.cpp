/*
 * Builds an ImportAnalysis from server.properties, a pack index, the world and the mod jars of an
 * unpacked server, each step feeding later ones. The level name steers the world search, and the
 * game version in level.dat outranks the one in the pack index. The loader is sought in the pack
 * index, then in the metadata of the mod jars, then in marker files. The game version must be
 * settled before the downgrade check and the layout notice, which close the analysis.
 */
#include "server/services/import/import_unpacked_analysis.hpp"

#include <map>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/crypto/digest.hpp"
#include "core/crypto/murmur3.hpp"
#include "core/json/nlohmann_bridge.hpp"
#include "core/json/parser.hpp"
#include "core/metadata/mod_jar_reader.hpp"
#include "core/model/version_text.hpp"
#include "core/text/case.hpp"
#include "core/text/utf8.hpp"
#include "core/text/whitespace.hpp"
#include "core/world/data_versions.hpp"
#include "core/world/world_layout_migration.hpp"
#include "server/services/import/import_properties.hpp"

namespace dravik::server::services {
namespace {

namespace fs = std::filesystem;

// Doubles as the value for "no loader found yet": jar metadata and marker files may replace it,
// while a loader already found stays.
constexpr std::string_view kVanilla = "vanilla";
constexpr std::string_view kNoWorldWarning =
    "No Minecraft world directory (level.dat) was detected in the archive. A new world will be generated on boot.";
constexpr std::string_view kLegacyLayoutNotice =
    "Legacy world layout detected. If launched on Minecraft 26.x+, overworld chunks, Nether/End dimensions, and all "
    "player inventories will be automatically migrated to the unified directory hierarchy on import.";
constexpr std::string_view kUnifiedLayoutNotice =
    "Modern 26.x world layout detected. Directory structure is optimized for modern Minecraft and will be "
    "automatically adapted if launched on legacy versions.";
constexpr std::string_view kPackIndexName = "modrinth.index.json";
constexpr std::string_view kUnnamedMod = "custom-mod";
constexpr std::string_view kUnknownVersion = "unknown";
// A pack index lists every file of a pack; even large ones stay far below this.
constexpr std::size_t kMaxPackIndexBytes = 16U << 20;

// Pack-index dependency keys that name a loader. Members are visited in key
// order, so a later key here wins when several are present.
constexpr std::pair<std::string_view, std::string_view> kLoaderDependencies[] = {
    {"fabric-loader", "fabric"}, {"forge", "forge"}, {"neoforge", "neoforge"}, {"quilt-loader", "quilt"}};

// Server files that tell the loader when no mod jar did, tried in order.
struct LoaderMark {
  std::string_view path;
  bool folder;
  std::string_view loader;
};
// The first match ends the search, so a folder holding both .quilt and .fabric is reported as
// quilt.
constexpr LoaderMark kLoaderMarks[] = {
    {".quilt", true, "quilt"},
    {"quilt-server-launch.jar", false, "quilt"},
    {".fabric", true, "fabric"},
    {"fabric-server-launch.jar", false, "fabric"},
    {"libraries/net/neoforged", true, "neoforge"},
    {"libraries/net/minecraftforge", true, "forge"},
};

// Links followed, as the server would when it starts.
bool is_folder(const fs::path& path) {
  std::error_code error;
  // The error_code overload turns a failed lookup into false instead of an exception.
  return fs::is_directory(path, error);
}
bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

struct PackIndex {
  std::optional<std::string> name;
  std::optional<std::string> game_version;
  std::optional<std::string> loader;
  std::optional<std::string> loader_version;
};

// Gives nullopt when the index is absent, cannot be read or parsed, or is not an object. A member
// of the wrong type is only left unset, so the rest of the index still counts.
std::optional<PackIndex> read_pack_index(const fs::path& file) {
  if (!is_file(file)) return std::nullopt;
  auto text = read_utf8_text_file(file, kMaxPackIndexBytes);
  if (!text) return std::nullopt;
  auto document = core::json::parse(*text);
  if (!document) return std::nullopt;
  // nlohmann::json keeps members in a std::map: ascending byte order of the keys.
  auto value = core::json::to_nlohmann(document->root());
  if (!value || !value->is_object()) return std::nullopt;
  PackIndex index;
  if (const auto name = value->find("name"); name != value->end() && name->is_string()) {
    index.name = name->get<std::string>();
  }
  const auto dependencies = value->find("dependencies");
  if (dependencies == value->end() || !dependencies->is_object()) return index;
  if (const auto game = dependencies->find("minecraft"); game != dependencies->end() && game->is_string()) {
    index.game_version = game->get<std::string>();
  }
  for (const auto& [key, member] : dependencies->items()) {
    for (const auto& [dependency, loader] : kLoaderDependencies) {
      if (key != dependency) continue;
      // With both "forge" and "neoforge" present, the loop stores forge first and then overwrites
      // it and its version with neoforge.
      index.loader = std::string(loader);
      // A version that is not a string still names the loader, with empty version text.
      index.loader_version = member.is_string() ? member.get<std::string>() : std::string();
    }
  }
  return index;
}

// Keeps an absent key (nullopt) apart from a blank value, a difference suggested_name() depends
// on.
std::optional<std::string> property(const std::map<std::string, std::string>& properties, const std::string& key) {
  const auto found = properties.find(key);
  if (found == properties.end()) return std::nullopt;
  return found->second;
}

// The first present candidate decides; a blank one gives the default rather than the next.
std::string suggested_name(std::initializer_list<const std::optional<std::string>*> candidates) {
  for (const auto* candidate : candidates) {
    if (!*candidate) continue;
    // With no pack name, a server-name of "  " and a motd of "Hi", the loop skips the first,
    // breaks at the second and gives the default name, not "Hi".
    if (core::text::trim(**candidate).empty()) break;
    return **candidate;
  }
  return std::string(kDefaultImportName);
}

// Only "server" and "client", in any ASCII letter case, are kept; other text such as "*" or an
// empty value becomes "both".
std::string side_of(std::string_view environment) {
  const auto lowered = core::text::ascii_lower(environment);
  if (lowered == "server" || lowered == "client") return lowered;
  return "both";
}

// Describes one jar. `detected_loader` is both read and written: a jar with readable metadata
// replaces "vanilla" with its own loader, and a jar without metadata takes over the value found so
// far.
ImportedMod imported_mod(const fs::path& jar, std::string& detected_loader) {
  ImportedMod mod;
  mod.filename = core::text::from_utf8_lossy(jar.filename().native());
  // A jar that cannot be hashed stays in the list, with an empty sha1 or a fingerprint of 0.
  mod.sha1 = core::crypto::hash_file_sha1(jar).value_or(std::string());
  mod.murmur3 = core::crypto::file_fingerprint_murmur3(jar).value_or(0);
  auto metadata = core::metadata::read_mod_jar_metadata(jar);
  if (!metadata) {
    // Without metadata the file name has to serve as id and name, and `verified` is not set.
    mod.id = core::metadata::file_stem(jar);
    if (mod.id.empty()) mod.id = kUnnamedMod;
    mod.name = mod.id;
    mod.version = kUnknownVersion;
    mod.loader = detected_loader;
    mod.side = "both";
    return mod;
  }
  mod.id = std::move(metadata->id);
  mod.name = std::move(metadata->name);
  mod.version = std::move(metadata->version);
  mod.side = side_of(metadata->environment);
  mod.loader = core::metadata::loader_name(metadata->loader);
  if (detected_loader == kVanilla) detected_loader = mod.loader;
  mod.verified = true;
  return mod;
}

// Jars directly in `mods`, in listing order; what cannot be listed is skipped.
std::vector<ImportedMod> read_mods(const fs::path& mods, std::string& detected_loader) {
  std::vector<ImportedMod> found;
  if (!is_folder(mods)) return found;
  std::error_code error;
  fs::directory_iterator it(mods, error);
  // An error while opening or advancing ends the walk without throwing, and the jars found until
  // then are kept.
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const auto& path = it->path();
    // A folder named "x.jar" fails the second test, and "x.jar.disabled" fails the first because
    // its extension is "disabled".
    if (!is_jar_name(path.filename()) || !is_file(path)) continue;
    found.push_back(imported_mod(path, detected_loader));
  }
  return found;
}

// A classic world moves to the unified layout only when it is launched on a
// release that keeps that layout; `launch_version` is the one the import
// launches with unless the user picks another.
std::optional<std::string> layout_notice(std::string_view layout, std::string_view launch_version) {
  // A unified world gets its notice whatever the launch version is; for the classic layouts the
  // version decides.
  if (layout == core::world::kLayoutUnified) return std::string(kUnifiedLayoutNotice);
  if (layout == core::world::kLayoutLegacy || layout == core::world::kLayoutBukkitSplit) {
    if (core::world::uses_unified_layout(launch_version)) return std::string(kLegacyLayoutNotice);
  }
  // Reached by a classic world whose launch version does not use the unified layout, and by a
  // layout none of the branches names.
  return std::nullopt;
}

// A server jar (any jar) directly in the unpacked folder.
bool has_top_level_jar(const fs::path& unpacked) {
  std::error_code error;
  fs::directory_iterator it(unpacked, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    if (is_jar_name(it->path().filename()) && is_file(it->path())) return true;
  }
  return false;
}

}  // namespace

bool is_jar_name(const std::filesystem::path& name) {
  const std::string& text = name.native();
  // Only the text after the last dot counts: "mod-1.2.JAR" gives "JAR" and passes,
  // "server.jar.bak" gives "bak" and fails.
  const auto dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view extension = std::string_view(text).substr(dot + 1);
  // Just the extension has to be valid UTF-8; the bytes before it may be anything, which is why
  // imported_mod() converts the name lossily.
  return core::text::is_valid_utf8(extension) && core::text::ascii_iequals(extension, "jar");
}

ImportAnalysis analyze_unpacked_server(const std::string& import_id, const std::filesystem::path& unpacked) {
  ImportAnalysis analysis;
  analysis.import_id = import_id;

  std::map<std::string, std::string> properties;
  const auto properties_file = unpacked / "server.properties";
  if (is_file(properties_file)) {
    analysis.server_properties_found = true;
    // A file that exists but cannot be parsed still counts as found and simply yields no
    // properties.
    properties = parse_properties_file(properties_file).value_or(std::map<std::string, std::string>{});
  }
  analysis.server_jar_found = has_top_level_jar(unpacked);
  const auto level_name = property(properties, "level-name");
  const auto motd = property(properties, "motd");
  const auto server_name = property(properties, "server-name");

  // An empty PackIndex stands in for an absent one, so the steps below test single members and not
  // the index itself.
  const auto pack = read_pack_index(unpacked / kPackIndexName).value_or(PackIndex{});
  // The order is the priority: pack name, then server-name, then motd.
  analysis.suggested_name = suggested_name({&pack.name, &server_name, &motd});

  if (const auto world_dir = core::world::find_world_dir(unpacked, level_name)) {
    analysis.world = core::world::analyze_world_folder(unpacked, *world_dir);
  }
  // Points into analysis.world, so the world must not be reassigned while `summary` is in use. It
  // is null without a world or without a level.dat summary.
  const auto* summary = analysis.world && analysis.world->level_dat ? &*analysis.world->level_dat : nullptr;
  // The level.dat's version goes into file names later, so only plain version text counts.
  if (summary != nullptr && summary->minecraft_version && core::model::is_version_text(*summary->minecraft_version)) {
    analysis.minecraft_version = summary->minecraft_version;
  } else {
    analysis.minecraft_version = pack.game_version;
  }
  // Copied on its own, even when the version text of the same level.dat was turned down above.
  if (summary != nullptr) analysis.data_version = summary->data_version;

  analysis.detected_loader = pack.loader.value_or(std::string(kVanilla));
  // A loader learned later from a jar or a marker file leaves the version unset.
  analysis.detected_loader_version = pack.loader ? pack.loader_version : std::nullopt;

  // Has to follow the pack index: imported_mod() replaces only "vanilla", so a loader named by the
  // index is kept.
  analysis.mods = read_mods(unpacked / "mods", analysis.detected_loader);
  // Marker files are a last resort. Once a mod jar is listed they are not consulted, even if the
  // loader is still "vanilla".
  if (analysis.mods.empty() && analysis.detected_loader == kVanilla) {
    for (const auto& mark : kLoaderMarks) {
      const auto path = unpacked / mark.path;
      if (mark.folder ? is_folder(path) : is_file(path)) {
        analysis.detected_loader = mark.loader;
        break;
      }
    }
  }

  for (const auto name : kImportConfigFolders) {
    if (is_folder(unpacked / name)) analysis.configs_found.emplace_back(name);
  }
  for (const auto name : kImportPlayerLists) {
    if (is_file(unpacked / name)) analysis.permissions_found.emplace_back(name);
  }

  // The check compares the world's data version with a game version, so it is skipped unless both
  // are known. The game version may be the pack's.
  if (analysis.data_version && analysis.minecraft_version) {
    analysis.downgrade_warning =
        core::world::check_version_downgrade(*analysis.data_version, *analysis.minecraft_version);
  }
  // The missing-world warning and the migration notice exclude each other, since a layout can be
  // judged only for a world that was found.
  if (!analysis.world) {
    analysis.warnings.emplace_back(kNoWorldWarning);
  } else {
    analysis.migration_notice = layout_notice(analysis.world->detected_layout,
                                              analysis.minecraft_version.value_or(std::string(kDefaultImportGameVersion)));
    analysis.bukkit_dimensions_detected = analysis.world->bukkit_dimensions_detected;
  }
  return analysis;
}

}  // namespace dravik::server::services
