/*
 * Picks the world folder inside an unpacked server and describes it by counting files.
 * find_world_dir tries its candidates in a fixed order, while analyze_world_folder takes a world
 * path, makes it relative to root and resolves each counted folder beneath root before listing it.
 * Most data can sit in a unified or an older place; the older place is consulted only when the
 * unified one counts zero, so files present in both are not added up.
 */
#include "core/world/world_analysis.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/fs/confined_path.hpp"
#include "core/text/case.hpp"
#include "core/text/utf8.hpp"
#include "core/text/whitespace.hpp"
#include "core/world/world_moves.hpp"

namespace dravik::core::world {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kLevelDatName = "level.dat";
constexpr std::string_view kDefaultWorldName = "world";

// An empty `rel` asks about root's own level.dat. A folder of that name does not count.
bool holds_level_dat(const stdfs::path& root, const stdfs::path& rel) {
  const auto st = fs::stat_beneath(root, rel / kLevelDatName);
  return st && S_ISREG(st->st_mode);
}

// The text after the last dot of a name; none for ".x", "." and "..".
std::optional<std::string_view> extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  // In ".." the last dot sits at index 1, so the test for index 0 would not catch it.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

// The last component of `path`, trailing separators and "." aside; empty when there is none.
std::string last_component(const stdfs::path& path) {
  std::string last;
  for (const auto& part : path.lexically_normal()) {
    if (!part.empty() && part != "." && part != "/") last = part.native();
  }
  // A normalised path still ends in ".." when it climbs above its start, as "a/../.." does. That
  // names no folder.
  return last == ".." ? std::string() : last;
}

// The real folder `rel` names beneath root; none when it would lead out.
std::optional<stdfs::path> real_folder(const stdfs::path& root, const stdfs::path& rel) {
  auto real = fs::resolve_beneath(root, rel);
  if (!real) return std::nullopt;
  return std::move(*real);
}

bool is_folder_beneath(const stdfs::path& root, const stdfs::path& rel) {
  std::error_code ec;
  const auto real = real_folder(root, rel);
  return real && stdfs::is_directory(*real, ec);
}

// Counts are read through links that stay beneath root; a folder reached
// through one leading out counts as empty.
struct Counter {
  const stdfs::path& root;

  // Resolves on each call, so a missing folder and one that leads out both give 0 and callers can
  // add results without checks.
  std::uint64_t operator()(const stdfs::path& rel, std::string_view extension = "mca") const {
    const auto real = real_folder(root, rel);
    return real ? count_files_with_extension(*real, extension) : 0;
  }
};

// Rebuilds the level name part by part, so "./world/" becomes "world". A blank name or "." leaves
// `rel` empty and stands for root itself.
std::optional<stdfs::path> level_name_candidate(const stdfs::path& root, std::string_view level_name) {
  const stdfs::path name(text::trim(level_name));
  if (name.has_root_path()) return std::nullopt;
  stdfs::path rel;
  for (const auto& part : name) {
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") rel /= part;
  }
  if (!fs::resolve_beneath(root, rel) || !holds_level_dat(root, rel)) return std::nullopt;
  // Joining root with an empty path would append a trailing separator.
  return rel.empty() ? root : root / rel;
}

}  // namespace

std::uint64_t count_files_with_extension(const stdfs::path& folder, std::string_view extension) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::uint64_t count = 0;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    const auto ext = extension_of(name);
    // "r.0.0.MCA" matches "mca"; a name without an extension is skipped.
    if (!ext || !text::ascii_iequals(*ext, extension)) continue;
    std::error_code kind_ec;
    // The name alone is not enough: a folder called "x.mca" or a dangling link is not counted.
    if (it->is_regular_file(kind_ec) && !kind_ec) ++count;
  }
  return count;
}

std::uint64_t count_region_files(const stdfs::path& folder) { return count_files_with_extension(folder, "mca"); }

// One dimension folder is enough without a level.dat, which lets analyze_world_folder use this
// test on the sibling dimension folders too.
bool is_world_folder(const stdfs::path& folder) {
  std::error_code ec;
  for (const char* sub : {"region", "DIM-1", "DIM1"}) {
    if (stdfs::is_directory(folder / sub, ec)) return true;
  }
  return stdfs::is_regular_file(folder / kLevelDatName, ec);
}

std::optional<stdfs::path> find_world_dir(const stdfs::path& root, std::optional<std::string_view> level_name) {
  if (level_name) {
    // A level name that yields no world does not end the search; the fixed candidates follow.
    if (auto found = level_name_candidate(root, *level_name)) return found;
  }
  if (holds_level_dat(root, kDefaultWorldName)) return root / kDefaultWorldName;
  if (holds_level_dat(root, "")) return root;

  // By name, so the answer does not depend on the order the file system lists.
  std::vector<std::string> names;
  std::error_code ec;
  stdfs::directory_iterator it(root, ec);
  // If listing fails part of the way, the names gathered so far are still tried. Plain files get
  // in as well, but holds_level_dat turns them down.
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().native());
  // Sorted by byte value, so "World2" comes before "alpha".
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (holds_level_dat(root, name)) return root / name;
  }
  return std::nullopt;
}

WorldFolderAnalysis analyze_world_folder(const stdfs::path& root, const stdfs::path& world) {
  WorldFolderAnalysis analysis;
  std::string name = last_component(world);
  if (name.empty()) name = kDefaultWorldName;
  // Only the reported name is converted to UTF-8. `name` keeps its raw bytes, because the sibling
  // paths below must match what is on disk.
  analysis.folder_name = text::from_utf8_lossy(name);
  analysis.detected_layout = kLayoutLegacy;
  const auto w = relative_beneath(root, world);
  // A world outside root returns here with its name, the legacy layout and zero counts.
  if (!w || !real_folder(root, *w)) return analysis;

  if (auto fd = fs::open_beneath_for_reading(root, *w / kLevelDatName)) {
    if (auto level = read_level_dat_root(fd->get())) analysis.level_dat = level_dat_summary_of(std::move(*level));
  }

  const Counter count{root};
  const stdfs::path nether = name + "_nether";
  const stdfs::path end = name + "_the_end";
  // Gives the resolved path, so that is_world_folder below looks at the real folder and not at a
  // link.
  const auto sibling = [&](const stdfs::path& rel) -> std::optional<stdfs::path> {
    std::error_code ec;
    auto real = real_folder(root, rel);
    if (!real || !stdfs::is_directory(*real, ec)) return std::nullopt;
    return real;
  };
  const auto nether_real = sibling(nether);
  const auto end_real = sibling(end);
  const bool nether_folder = nether_real.has_value();
  const bool end_folder = end_real.has_value();
  // The flag needs a sibling that looks like a world. An empty "world_nether" sets nether_folder,
  // and is therefore counted below, but not this flag.
  analysis.bukkit_dimensions_detected =
      (nether_folder && is_world_folder(*nether_real)) || (end_folder && is_world_folder(*end_real));

  const stdfs::path dims = *w / "dimensions" / "minecraft";
  const stdfs::path o = dims / "overworld";
  const stdfs::path ne = dims / "the_nether";
  const stdfs::path e = dims / "the_end";

  analysis.overworld_chunks = count(o / "region");
  // A fallback, not a sum: 5 files in the unified folder and 3 in the classic one give 5.
  if (analysis.overworld_chunks == 0) analysis.overworld_chunks = count(*w / "region");
  analysis.nether_chunks = count(ne / "region");
  if (analysis.nether_chunks == 0) analysis.nether_chunks = count(*w / "DIM-1" / "region");
  if (analysis.nether_chunks == 0 && nether_folder) {
    // Last resort for the nether. The sibling may keep its regions under DIM-1 or directly inside,
    // so both are added.
    analysis.nether_chunks = count(nether / "DIM-1" / "region") + count(nether / "region");
  }
  analysis.end_chunks = count(e / "region");
  if (analysis.end_chunks == 0) analysis.end_chunks = count(*w / "DIM1" / "region");
  if (analysis.end_chunks == 0 && end_folder) {
    analysis.end_chunks = count(end / "DIM1" / "region") + count(end / "region");
  }
  analysis.total_chunks = analysis.overworld_chunks + analysis.nether_chunks + analysis.end_chunks;

  const stdfs::path players = *w / "players";
  analysis.player_count = count(players / "data", "dat");
  if (analysis.player_count == 0) analysis.player_count = count(*w / "playerdata", "dat");
  analysis.advancements_count = count(players / "advancements", "json");
  if (analysis.advancements_count == 0) analysis.advancements_count = count(*w / "advancements", "json");
  analysis.stats_count = count(players / "stats", "json");
  if (analysis.stats_count == 0) analysis.stats_count = count(*w / "stats", "json");

  // Entities and points of interest share one rule: unified, else classic, plus the Bukkit siblings.
  const auto dimension_data = [&](std::string_view kind) {
    // The fallback looks at the sum of the three dimensions, unlike the chunk counts, which fall
    // back one by one. A single unified file in one dimension is enough to skip the classic
    // folders. Siblings are added either way: 2 unified and 3 in the siblings give 5.
    std::uint64_t sum = count(o / kind) + count(ne / kind) + count(e / kind);
    if (sum == 0) sum = count(*w / kind) + count(*w / "DIM-1" / kind) + count(*w / "DIM1" / kind);
    if (nether_folder) sum += count(nether / kind) + count(nether / "DIM-1" / kind);
    if (end_folder) sum += count(end / kind) + count(end / "DIM1" / kind);
    return sum;
  };
  analysis.entities_count = dimension_data("entities");
  analysis.poi_count = dimension_data("poi");

  // Decided by the folders' presence, not their counts, so an empty unified region folder still
  // wins over Bukkit siblings. When neither branch applies, the legacy value set at the start
  // stays.
  if (is_folder_beneath(root, o / "region") || is_folder_beneath(root, players / "data")) {
    analysis.detected_layout = kLayoutUnified;
  } else if (analysis.bukkit_dimensions_detected) {
    analysis.detected_layout = kLayoutBukkitSplit;
  }
  return analysis;
}

}  // namespace dravik::core::world
