/*
 * Converts a world between the classic layout (region, DIM-1, playerdata and the like) and the
 * unified one (dimensions/minecraft, players), then rewrites level.dat to match.
 * migrate_world_layout chooses the direction from the target version, runs the folder moves and,
 * when they succeed, calls clean_level_dat. The steps share one Migration, which gathers warnings.
 * A destination folder that cannot be created ends the run with an error, and folders moved before
 * that stay moved; other troubles in the steps become warnings and do not fail the migration.
 */
#include "core/world/world_layout_migration.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/fs/atomic_file.hpp"
#include "core/fs/confined_path.hpp"
#include "core/text/case.hpp"
#include "core/text/whitespace.hpp"
#include "core/world/level_dat.hpp"
#include "core/world/nbt_accessors.hpp"
#include "core/world/nbt_writer.hpp"

namespace dravik::core::world {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kLeftInPlace = "{} still holds entries that were not moved; it was left in place";
constexpr std::string_view kLevelDatUnread = "{} could not be read and was left as it was: {}";
constexpr std::string_view kLevelDatUnwritten = "{} could not be rewritten: {}";
constexpr std::string_view kPackNotRemoved = "{} could not be removed: {}";
constexpr std::string_view kSettingsUnwritten = "{} could not be written: {}";
constexpr std::string_view kVanillaPack = "vanilla";
constexpr std::array<std::string_view, 4> kServerOnlyEntries = {"Bukkit.Version", "paperSpawnDimension", "Paper",
                                                                "ServerBrands"};
// Compared with lower-cased pack names, so entries here and in the prefix list must be lower case.
constexpr std::array<std::string_view, 5> kServerPacks = {"paper", "bukkit", "spigot", "purpur", "file/bukkit"};
constexpr std::array<std::string_view, 2> kServerPackPrefixes = {"paper:", "bukkit:"};
// Folder names under the world's datapacks, deleted once level.dat has been rewritten.
constexpr std::array<std::string_view, 2> kServerPackFolders = {"bukkit", "paper"};

NbtValue nbt_text(std::string_view text) { return NbtValue{std::string(text)}; }

NbtValue nbt_compound(std::initializer_list<std::pair<const std::string, NbtValue>> entries) {
  return NbtValue{NbtCompound(entries)};
}

// `type` names the dimension type and `settings` the noise settings. They are separate arguments
// because the two names differ for the nether and the end.
NbtValue noise_dimension(std::string_view type, std::string_view settings, NbtValue biome_source) {
  return nbt_compound({{"type", nbt_text(type)},
                       {"generator", nbt_compound({{"type", nbt_text("minecraft:noise")},
                                                   {"settings", nbt_text(settings)},
                                                   {"biome_source", std::move(biome_source)}})}});
}

NbtValue multi_noise(std::string_view preset) {
  return nbt_compound({{"type", nbt_text("minecraft:multi_noise")}, {"preset", nbt_text(preset)}});
}

// Uses lstat, so a link to a folder is not a folder here. Links are thus neither moved as a source
// nor deleted as a pack.
bool is_folder(const stdfs::path& root, const stdfs::path& rel) {
  const auto st = fs::lstat_beneath(root, rel);
  return st && S_ISDIR(st->st_mode);
}

// The conversion of one world: what it has said so far.
struct Migration {
  // Both paths are references: the objects passed in must outlive the Migration.
  const stdfs::path& root;
  const stdfs::path& w;  // the world, relative to root
  std::vector<std::string> warnings;

  // Moves `from` into `to` when `from` is a folder. Only a destination that
  // cannot be created is an error; a failed move is a warning.
  std::expected<void, WorldFsError> move(const stdfs::path& from, const stdfs::path& to) {
    // A missing source counts as success, so callers can name each possible folder without testing
    // for it.
    if (!is_folder(root, from)) return {};
    if (auto made = fs::create_directories_beneath(root, to); !made) {
      // An error_code with value 0 would read as success, so a failure that carries no errno is
      // reported as EPERM.
      const int err = made.error().errno_value != 0 ? made.error().errno_value : EPERM;
      return std::unexpected(WorldFsError{std::error_code(err, std::generic_category()), made.error().message});
    }
    if (auto moved = move_dir_recursive(root, root / from, root / to); !moved) {
      warnings.push_back(moved.error().message);
    }
    return {};
  }

  // Three outcomes: an error adds its own message, a tree that still holds entries adds
  // kLeftInPlace, and a removed tree adds nothing.
  void remove_emptied(const stdfs::path& rel) {
    auto gone = remove_empty_tree(root, root / rel);
    if (!gone) {
      warnings.push_back(gone.error().message);
    } else if (!*gone) {
      warnings.push_back(fmt::format(kLeftInPlace, rel.native()));
    }
  }

  std::expected<void, WorldFsError> to_classic();
  std::expected<void, WorldFsError> to_unified();
  void clean_level_dat(bool unified);
};

std::expected<void, WorldFsError> Migration::to_classic() {
  const stdfs::path dims = w / "dimensions" / "minecraft";
  const stdfs::path o = dims / "overworld";
  if (is_folder(root, o)) {
    // The overworld's data goes into the world folder itself, so these three kinds are moved one
    // by one, while the other dimensions move whole. Anything else under overworld stays there and
    // is reported when `dims` is cleared.
    for (const char* kind : {"region", "poi", "entities"}) {
      if (auto ok = move(o / kind, w / kind); !ok) return ok;
    }
  }
  if (auto ok = move(dims / "the_nether", w / "DIM-1"); !ok) return ok;
  if (auto ok = move(dims / "the_end", w / "DIM1"); !ok) return ok;
  // Must follow the moves of all three dimensions, since they share this parent. The test keeps a
  // world that never had the folder free of warnings.
  if (is_folder(root, dims)) remove_emptied(dims);
  const stdfs::path players = w / "players";
  // Only the first pair changes its name: players/data becomes playerdata.
  for (const auto& [from, to] : {std::pair{"data", "playerdata"}, std::pair{"advancements", "advancements"},
                                 std::pair{"stats", "stats"}}) {
    if (auto ok = move(players / from, w / to); !ok) return ok;
  }
  if (is_folder(root, players)) remove_emptied(players);
  return {};
}

std::expected<void, WorldFsError> Migration::to_unified() {
  const stdfs::path dims = w / "dimensions" / "minecraft";
  const stdfs::path o = dims / "overworld";
  const std::pair<stdfs::path, stdfs::path> pairs[] = {
      {w / "region", o / "region"},          {w / "poi", o / "poi"},
      {w / "entities", o / "entities"},      {w / "DIM-1", dims / "the_nether"},
      {w / "DIM1", dims / "the_end"},        {w / "playerdata", w / "players" / "data"},
      {w / "advancements", w / "players" / "advancements"}, {w / "stats", w / "players" / "stats"},
  };
  for (const auto& [from, to] : pairs) {
    // move would accept an absent source too, but remove_emptied must not run on one.
    if (!is_folder(root, from)) continue;
    if (auto ok = move(from, to); !ok) return ok;
    // Clears what the move left of the source, so that two layouts do not stay side by side;
    // leftovers give a warning.
    remove_emptied(from);
  }
  return {};
}

// The seed by the level.dat summary's rule, read inside the data compound only.
std::optional<std::int64_t> seed_of(const NbtValue& data) {
  // RandomSeed wins when both are present. WorldGenSettings without a readable seed gives none.
  if (auto seed = nbt_get_long(data, "RandomSeed")) return seed;
  if (const auto* settings = nbt_entry(data, "WorldGenSettings")) return nbt_get_long(*settings, "seed");
  return std::nullopt;
}

// Edits the list in place, and returns without a change when DataPacks or Enabled is missing or of
// another type. For example, "vanilla", "paper", "file/mine" becomes "vanilla", "file/mine", and a
// list of only "paper" becomes "vanilla".
void filter_enabled_packs(NbtCompound& data) {
  const auto packs = data.find("DataPacks");
  if (packs == data.end()) return;
  auto* pack_entries = std::get_if<NbtCompound>(&packs->second.v);
  if (pack_entries == nullptr || pack_entries->empty()) return;
  const auto enabled = pack_entries->find("Enabled");
  if (enabled == pack_entries->end()) return;
  auto* list = std::get_if<NbtList>(&enabled->second.v);
  if (list == nullptr) return;
  std::erase_if(*list, [](const NbtValue& entry) { return !keep_enabled_datapack(entry); });
  const bool has_vanilla = std::any_of(list->begin(), list->end(), [](const NbtValue& entry) {
    const auto* text = std::get_if<std::string>(&entry.v);
    return text != nullptr && *text == kVanillaPack;
  });
  // A list of anything but Strings cannot take one (the writer refuses mixed lists).
  const bool holds_text = list->empty() || std::holds_alternative<std::string>(list->front().v);
  // Goes to the front, ahead of the packs that were kept.
  if (!has_vanilla && holds_text) list->insert(list->begin(), nbt_text(kVanillaPack));
}

// Returns nothing because the folders have already moved by now: each failure is a warning. The
// steps depend on one another, so a failure to read or write level.dat also skips the pack folders
// and the settings file.
void Migration::clean_level_dat(bool unified) {
  const stdfs::path level_rel = w / "level.dat";
  const auto st = fs::lstat_beneath(root, level_rel);
  // A missing level.dat, or one that is a link, ends the step without a warning.
  if (!st || !S_ISREG(st->st_mode)) return;
  auto fd = fs::open_beneath_for_reading(root, level_rel);
  if (!fd) {
    warnings.push_back(fmt::format(kLevelDatUnread, level_rel.native(), fd.error().message));
    return;
  }
  auto level = read_level_dat_root(fd->get());
  *fd = fs::OwnedFd();
  if (!level) {
    warnings.push_back(fmt::format(kLevelDatUnread, level_rel.native(), level.error().describe()));
    return;
  }

  std::optional<std::int64_t> seed;
  // Stays in force unless level.dat holds a DataVersion of type Int.
  std::int32_t data_version = kDefaultWorldGenDataVersion;
  // "Data" is preferred; "data" is tried only when the first is absent.
  auto data = level->find("Data");
  if (data == level->end()) data = level->find("data");
  if (data != level->end()) {
    if (auto* d = std::get_if<NbtCompound>(&data->second.v); d != nullptr && !d->empty()) {
      seed = seed_of(data->second);
      if (const auto version = d->find("DataVersion"); version != d->end()) {
        if (const auto* value = std::get_if<std::int32_t>(&version->second.v)) data_version = *value;
      }
      filter_enabled_packs(*d);
      for (const std::string_view entry : kServerOnlyEntries) {
        if (const auto found = d->find(entry); found != d->end()) d->erase(found);
      }
    }
  }

  // Encoded in full before the file is touched, so an encoding failure leaves the old level.dat in
  // place.
  auto packed = nbt_encode_gzip(*level);
  if (!packed) {
    warnings.push_back(fmt::format(kLevelDatUnwritten, level_rel.native(), packed.error().describe()));
    return;
  }
  // Resolved beneath root, so the atomic write's own path cannot be led out by a link.
  auto target = fs::resolve_beneath(root, level_rel);
  // Starts out as a failure, so that an unresolved target skips the write and still reaches the
  // error branch below.
  std::expected<void, std::error_code> written = std::unexpected(std::make_error_code(std::errc::permission_denied));
  if (target) {
    // Keeps the old permission bits. The mask drops the file type: 0100644 becomes 0644.
    written = fs::write_file_atomic(
        *target, std::string_view(reinterpret_cast<const char*>(packed->data()), packed->size()), st->st_mode & 0777);
  }
  if (!written) {
    const std::string why = target ? written.error().message() : target.error().message;
    warnings.push_back(fmt::format(kLevelDatUnwritten, level_rel.native(), why));
    // Stops before the pack folders are deleted, because the old level.dat may still list them as
    // enabled.
    return;
  }

  for (const std::string_view pack : kServerPackFolders) {
    const stdfs::path rel = w / "datapacks" / pack;
    if (!is_folder(root, rel)) continue;
    if (auto removed = fs::remove_beneath(root, rel); !removed) {
      warnings.push_back(fmt::format(kPackNotRemoved, rel.native(), removed.error().message));
    }
  }

  // Without a seed the game's own settings are better than an invented one.
  if (!unified || !seed) return;
  const stdfs::path settings_dir = w / "data" / "minecraft";
  const stdfs::path settings_rel = settings_dir / "world_gen_settings.dat";
  // Goes on only when the file is known to be absent. Existing settings, even a dangling link, are
  // kept, and any error other than ENOENT leaves the question open, so nothing is written.
  if (auto existing = fs::lstat_beneath(root, settings_rel); existing || existing.error().errno_value != ENOENT) return;
  auto settings = nbt_encode_gzip(build_world_gen_settings(*seed, data_version));
  if (!settings) {
    warnings.push_back(fmt::format(kSettingsUnwritten, settings_rel.native(), settings.error().describe()));
    return;
  }
  if (auto made = fs::create_directories_beneath(root, settings_dir); !made) {
    warnings.push_back(fmt::format(kSettingsUnwritten, settings_rel.native(), made.error().message));
    return;
  }
  auto settings_target = fs::resolve_beneath(root, settings_rel);
  if (!settings_target) {
    warnings.push_back(fmt::format(kSettingsUnwritten, settings_rel.native(), settings_target.error().message));
    return;
  }
  // Exclusive: a file that appeared meanwhile is never replaced.
  auto wrote = fs::write_file_exclusive(
      *settings_target, std::string_view(reinterpret_cast<const char*>(settings->data()), settings->size()), 0644);
  // A file that appeared in between is as good as one found earlier, so it gives no warning.
  if (!wrote && wrote.error() != std::errc::file_exists) {
    warnings.push_back(fmt::format(kSettingsUnwritten, settings_rel.native(), wrote.error().message()));
  }
}

}  // namespace

// The dot is part of the match: " 26.1 " is unified after trimming, while "26", "260.1" and
// "1.21.4" are classic.
bool uses_unified_layout(std::string_view target_version) {
  const std::string version = text::trim(target_version);
  return version.size() >= 3 && (version.starts_with("26.") || version.starts_with("27."));
}

// Drops exact names and prefixes, ignoring case: "Paper" and "paper:extra" go, while "paperwork"
// and "file/bukkit.zip" stay. An entry that is not text, or is empty, is kept.
bool keep_enabled_datapack(const NbtValue& entry) {
  const auto* name = std::get_if<std::string>(&entry.v);
  if (name == nullptr || name->empty()) return true;
  const std::string lower = text::ascii_lower(*name);
  for (const std::string_view pack : kServerPacks) {
    if (lower == pack) return false;
  }
  for (const std::string_view prefix : kServerPackPrefixes) {
    if (lower.starts_with(prefix)) return false;
  }
  return true;
}

// Builds the whole tree in memory: DataVersion beside a `data` compound with the seed, two flags
// and three dimensions. The C++ type of each value decides its NBT type, so the seed must stay
// 64-bit and the version 32-bit.
NbtCompound build_world_gen_settings(std::int64_t seed, std::int32_t data_version) {
  NbtCompound dimensions;
  dimensions.emplace("minecraft:overworld",
                     noise_dimension("minecraft:overworld", "minecraft:overworld", multi_noise("minecraft:overworld")));
  // The dimension and its type are called "the_nether", but the noise settings and the preset are
  // called "nether".
  dimensions.emplace("minecraft:the_nether",
                     noise_dimension("minecraft:the_nether", "minecraft:nether", multi_noise("minecraft:nether")));
  // The end has its own biome source type, which takes no preset.
  dimensions.emplace("minecraft:the_end", noise_dimension("minecraft:the_end", "minecraft:end",
                                                          nbt_compound({{"type", nbt_text("minecraft:the_end")}})));
  NbtCompound data;
  data.emplace("seed", NbtValue{seed});
  // NBT has no boolean type, so flags are stored as bytes.
  data.emplace("generate_structures", NbtValue{std::int8_t{1}});
  data.emplace("bonus_chest", NbtValue{std::int8_t{0}});
  data.emplace("dimensions", NbtValue{std::move(dimensions)});
  NbtCompound root;
  root.emplace("DataVersion", NbtValue{data_version});
  root.emplace("data", NbtValue{std::move(data)});
  return root;
}

std::expected<std::vector<std::string>, WorldFsError> migrate_world_layout(const stdfs::path& root,
                                                                           const stdfs::path& world,
                                                                           std::string_view target_version) {
  const auto w = relative_beneath(root, world);
  // An empty relative path would mean root itself, which is refused as well.
  if (!w || w->empty()) {
    return std::unexpected(WorldFsError{std::make_error_code(std::errc::operation_not_permitted),
                                        fmt::format("{} lies outside the data directory", world.native())});
  }
  Migration migration{root, *w, {}};
  const bool unified = uses_unified_layout(target_version);
  // When a move step fails, only its error is returned. The warnings gathered so far are dropped
  // and level.dat is not touched.
  if (auto moved = unified ? migration.to_unified() : migration.to_classic(); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  migration.clean_level_dat(unified);
  // A member is not moved implicitly on return, so without std::move the list would be copied.
  return std::move(migration.warnings);
}

}  // namespace dravik::core::world
