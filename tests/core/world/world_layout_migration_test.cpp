/*
 * Builds small worlds in a temporary directory, runs migrate_world_layout on them for a target
 * version string, and checks the folders, NBT files and warnings that result. The helpers write
 * gzipped NBT and read it back as compounds, so expectations are compared as trees and not as
 * compressed bytes. build_world_gen_settings is compared once with a tree written out by hand;
 * later tests then use it as the expected value. Version 26.1 and similar targets lead to the
 * unified layout, 1.21 and similar ones to the classic layout, and one test runs both directions
 * in turn. The remaining tests cover unreadable input, symbolic links and refused or blocked
 * conversions.
 */
#include "core/world/world_layout_migration.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/world/capped_inflate.hpp"
#include "core/world/level_dat.hpp"
#include "core/world/nbt_reader.hpp"
#include "core/world/nbt_writer.hpp"
#include "core/world/world_analysis.hpp"
#include "tests/fixtures/entry_exists.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::world {
namespace {

namespace stdfs = std::filesystem;

// Relative to the temporary directory and not to the world, so it fits only tests whose world
// folder is directly below it and is called "world".
constexpr const char* kSettings = "world/data/minecraft/world_gen_settings.dat";

NbtValue text(std::string_view s) { return NbtValue{std::string(s)}; }

// Keeps the order of the arguments, which matters to the cases that tell "vanilla" added in front
// from "vanilla" left where it was.
NbtList texts(std::initializer_list<std::string_view> items) {
  NbtList list;
  for (auto item : items) list.push_back(text(item));
  return list;
}

void write_nbt(const tests::TempDir& dir, const std::string& rel, const NbtCompound& root) {
  const auto packed = nbt_encode_gzip(root).value();
  // The length is passed explicitly because gzip output can contain zero bytes, at which a plain C
  // string would end.
  dir.write(rel, std::string_view(reinterpret_cast<const char*>(packed.data()), packed.size()));
}

// Failed decompression and failed parsing both give nullopt, so callers assert has_value() before
// they dereference the result. Inflation is capped at kLevelDatMaxInflated.
std::optional<NbtCompound> read_nbt(const stdfs::path& path) {
  const std::string bytes = tests::read_file(path);
  auto plain = inflate_capped(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                              kInflateGzipWindowBits, kLevelDatMaxInflated);
  if (!plain) return std::nullopt;
  auto root = nbt_read_root(*plain);
  if (!root) return std::nullopt;
  return std::move(*root);
}

// A Bukkit-family level.dat: server entries, server packs, and the given seed and version.
NbtCompound bukkit_level(std::optional<NbtValue> seed, std::optional<std::int32_t> data_version,
                         NbtList enabled = texts({"vanilla", "file/bukkit", "paper"})) {
  NbtCompound data;
  data.emplace("LevelName", text("world"));
  // An absent optional leaves the entry out instead of writing a zero, which lets a case test a
  // missing seed or version. The seed is passed as a whole NbtValue, so the caller also picks its
  // NBT type.
  if (seed) data.emplace("RandomSeed", *seed);
  if (data_version) data.emplace("DataVersion", NbtValue{*data_version});
  data.emplace("Bukkit.Version", text("1.21.1-R0.1-SNAPSHOT"));
  data.emplace("paperSpawnDimension", text("minecraft:overworld"));
  // Together with the two strings above and the list below, this gives server entries of three
  // different NBT types, all of which must be stripped.
  data.emplace("Paper", NbtValue{NbtCompound{}});
  data.emplace("ServerBrands", NbtValue{texts({"Paper"})});
  NbtCompound packs;
  packs.emplace("Enabled", NbtValue{std::move(enabled)});
  packs.emplace("Disabled", NbtValue{NbtList{}});
  data.emplace("DataPacks", NbtValue{std::move(packs)});
  NbtCompound root;
  root.emplace("Data", NbtValue{std::move(data)});
  return root;
}

// A classic world of 3 overworld and 2 nether regions, 1 end region, 2 players.
void classic_world(const tests::TempDir& dir) {
  for (const char* f : {"region/r.0.0.mca", "region/r.0.1.mca", "region/r.1.0.mca", "DIM-1/region/r.0.0.mca",
                        "DIM-1/region/r.1.1.mca", "DIM1/region/r.0.0.mca", "poi/r.0.0.mca", "entities/r.0.0.mca",
                        "DIM-1/data/raids.dat", "playerdata/p1.dat", "playerdata/p2.dat", "advancements/p1.json",
                        "stats/p1.json", "datapacks/bukkit/pack.mcmeta", "datapacks/paper/pack.mcmeta",
                        "datapacks/mine/pack.mcmeta"}) {
    // Each file contains its own path relative to the world. After a round trip a test can compare
    // content with path and so notice files that were swapped or merged, not just missing ones.
    dir.write(std::string("world/") + f, f);
  }
}

// The pointer refers into root, so root must outlive it. A root without "Data" gives nullptr.
const NbtValue* data_of(const NbtCompound& root) {
  const auto it = root.find("Data");
  return it == root.end() ? nullptr : &it->second;
}

// The dot after 26 is required: "26." counts as unified and "26" does not. "260.1" shows that the
// leading digits alone are not enough, and " 26.1" that a leading space is tolerated.
TEST(WorldLayoutMigrationTest, TargetVersions) {
  const struct {
    std::string_view version;
    bool unified;
  } cases[] = {{"26.1.2", true}, {"27.0", true},   {" 26.1", true},   {"26.", true},  {"2", false},
               {"1.21", false},  {"1.21.4", false}, {"26", false},    {"", false},    {"260.1", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(uses_unified_layout(c.version), c.unified) << c.version;
  }
}

// Server pack names match in any letter case, alone or followed by a colon: "Paper:extra" and
// "BUKKIT:x" go. "papermc" stays because the name merely begins with a server name. "file/bukkit"
// goes while "file/MyPack" stays, and an entry that is not a string is kept.
TEST(WorldLayoutMigrationTest, EnabledPackFilter) {
  const struct {
    NbtValue entry;
    bool keep;
  } cases[] = {{text("vanilla"), true},   {text("paper"), false},         {text("Paper:extra"), false},
               {text("bukkit"), false},   {text("BUKKIT:x"), false},      {text("spigot"), false},
               {text("Purpur"), false},   {text("file/bukkit"), false},   {text("file/MyPack"), true},
               {text("papermc"), true},   {text(""), true},               {NbtValue{std::int32_t{1}}, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(keep_enabled_datapack(c.entry), c.keep);
  }
}

// The expected tree is spelled out here without help from the function under test. Other tests
// call build_world_gen_settings for their expected values, so a wrong name or type inside it would
// show up only here.
TEST(WorldLayoutMigrationTest, WorldGenSettingsTree) {
  const auto settings = build_world_gen_settings(42, 3955);
  const auto type_text = [](std::string_view t) {
    NbtCompound c;
    c.emplace("type", text(t));
    return c;
  };
  // Takes the biome source ready-made because its shape differs between dimensions: multi_noise
  // carries a preset, the End's has just a type.
  const auto generator = [&](std::string_view settings_name, NbtCompound biome) {
    NbtCompound g = type_text("minecraft:noise");
    g.emplace("settings", text(settings_name));
    g.emplace("biome_source", NbtValue{std::move(biome)});
    return g;
  };
  const auto multi = [&](std::string_view preset) {
    NbtCompound b = type_text("minecraft:multi_noise");
    b.emplace("preset", text(preset));
    return b;
  };
  const auto dimension = [&](std::string_view type, NbtCompound gen) {
    NbtCompound d = type_text(type);
    d.emplace("generator", NbtValue{std::move(gen)});
    return NbtValue{std::move(d)};
  };
  NbtCompound dimensions;
  dimensions.emplace("minecraft:overworld",
                     dimension("minecraft:overworld", generator("minecraft:overworld", multi("minecraft:overworld"))));
  // The names differ on purpose: the dimension and its type are "minecraft:the_nether", while
  // noise settings and preset are "minecraft:nether". The End below follows the same pattern with
  // "minecraft:end" for its settings.
  dimensions.emplace("minecraft:the_nether",
                     dimension("minecraft:the_nether", generator("minecraft:nether", multi("minecraft:nether"))));
  dimensions.emplace("minecraft:the_end",
                     dimension("minecraft:the_end", generator("minecraft:end", type_text("minecraft:the_end"))));
  NbtCompound data;
  // The integer widths belong to the expected format: the seed is an NBT Long, the two flags are
  // Bytes and DataVersion further down is an Int.
  data.emplace("seed", NbtValue{std::int64_t{42}});
  data.emplace("generate_structures", NbtValue{std::int8_t{1}});
  data.emplace("bonus_chest", NbtValue{std::int8_t{0}});
  data.emplace("dimensions", NbtValue{std::move(dimensions)});
  NbtCompound want;
  want.emplace("DataVersion", NbtValue{std::int32_t{3955}});
  want.emplace("data", NbtValue{std::move(data)});
  EXPECT_EQ(settings, want);
}

// Runs both directions on one world, so the second conversion starts from what the first really
// produced and not from a unified world made by hand.
TEST(WorldLayoutMigrationTest, ClassicToUnifiedAndBack) {
  tests::TempDir dir;
  classic_world(dir);
  // A negative seed shows that the sign survives in level.dat, in the new settings file and in the
  // final analysis.
  write_nbt(dir, "world/level.dat", bukkit_level(NbtValue{std::int64_t{-7}}, 3955));

  auto warnings = migrate_world_layout(dir.path(), dir / "world", "26.1.2");
  ASSERT_TRUE(warnings.has_value()) << warnings.error().message;
  // GoogleTest evaluates the streamed part only when the check fails, so front() is not called on
  // an empty list here.
  EXPECT_TRUE(warnings->empty()) << warnings->front();
  for (const char* gone : {"region", "DIM-1", "DIM1", "poi", "entities", "playerdata", "advancements", "stats",
                           "datapacks/bukkit", "datapacks/paper"}) {
    EXPECT_FALSE(tests::exists_itself(dir / "world" / gone)) << gone;
  }
  for (const char* moved : {"dimensions/minecraft/overworld/region/r.0.1.mca",
                            "dimensions/minecraft/overworld/poi/r.0.0.mca",
                            "dimensions/minecraft/the_nether/region/r.1.1.mca",
                            "dimensions/minecraft/the_nether/data/raids.dat",
                            "dimensions/minecraft/the_end/region/r.0.0.mca", "players/data/p2.dat",
                            "players/advancements/p1.json", "players/stats/p1.json", "datapacks/mine/pack.mcmeta"}) {
    EXPECT_TRUE(stdfs::is_regular_file(dir / "world" / moved)) << moved;
  }
  auto unified = analyze_world_folder(dir.path(), dir / "world");
  EXPECT_EQ(unified.detected_layout, kLayoutUnified);
  // One for each region file: 3 overworld + 2 nether + 1 end. The files under poi and entities add
  // nothing to the count.
  EXPECT_EQ(unified.total_chunks, 6U);
  EXPECT_EQ(unified.player_count, 2U);

  const auto settings = read_nbt(dir / kSettings);
  ASSERT_TRUE(settings.has_value());
  // Seed and version are both taken from level.dat, which held -7 and 3955.
  EXPECT_EQ(*settings, build_world_gen_settings(-7, 3955));

  const auto level = read_nbt(dir / "world/level.dat");
  ASSERT_TRUE(level.has_value());
  const NbtValue* data = data_of(*level);
  ASSERT_NE(data, nullptr);
  const auto& d = std::get<NbtCompound>(data->v);
  for (const char* entry : {"Bukkit.Version", "paperSpawnDimension", "Paper", "ServerBrands"}) {
    EXPECT_FALSE(d.contains(entry)) << entry;
  }
  // The seed stays in level.dat although it now stands in the settings file too; the classic
  // analysis at the end still reads it from there.
  EXPECT_EQ(d.at("RandomSeed"), NbtValue{std::int64_t{-7}});
  EXPECT_EQ(d.at("LevelName"), text("world"));
  // Of "vanilla", "file/bukkit" and "paper" only the first passes the filter.
  EXPECT_EQ(std::get<NbtCompound>(d.at("DataPacks").v).at("Enabled"), NbtValue{texts({"vanilla"})});

  // And back: the classic layout returns whole, the unified folders go.
  warnings = migrate_world_layout(dir.path(), dir / "world", "1.21.4");
  ASSERT_TRUE(warnings.has_value()) << warnings.error().message;
  EXPECT_TRUE(warnings->empty()) << warnings->front();
  EXPECT_FALSE(tests::exists_itself(dir / "world/dimensions/minecraft"));
  EXPECT_FALSE(tests::exists_itself(dir / "world/players"));
  for (const char* back : {"region/r.0.1.mca", "DIM-1/region/r.1.1.mca", "DIM-1/data/raids.dat", "DIM1/region/r.0.0.mca",
                           "poi/r.0.0.mca", "entities/r.0.0.mca", "playerdata/p1.dat", "playerdata/p2.dat",
                           "advancements/p1.json", "stats/p1.json"}) {
    // The content is the original path, so equality means that this very file came back. The
    // bukkit and paper packs are not in the list, since the first conversion removed them.
    EXPECT_EQ(tests::read_file(dir / "world" / back), back);
  }
  const auto classic = analyze_world_folder(dir.path(), dir / "world");
  EXPECT_EQ(classic.detected_layout, kLayoutLegacy);
  EXPECT_EQ(classic.overworld_chunks, 3U);
  EXPECT_EQ(classic.nether_chunks, 2U);
  EXPECT_EQ(classic.end_chunks, 1U);
  EXPECT_EQ(classic.player_count, 2U);
  ASSERT_TRUE(classic.level_dat.has_value());
  EXPECT_EQ(classic.level_dat->seed, -7);
}

// The target is a classic version and the world has no folders to move, so the cleaning of
// level.dat does not depend on a change of layout. Filtering comes with a check for an exact
// "vanilla": the list {"Vanilla"} passes the filter but lacks that entry, so the result is
// {"vanilla", "Vanilla"}.
TEST(WorldLayoutMigrationTest, EnabledPacksInLevelDat) {
  const struct {
    const char* name;
    NbtList enabled;
    NbtList want;
  } cases[] = {
      {"server packs go", texts({"vanilla", "file/bukkit", "paper"}), texts({"vanilla"})},
      {"vanilla added in front", texts({"file/MyPack"}), texts({"vanilla", "file/MyPack"})},
      {"Vanilla is not vanilla", texts({"Vanilla"}), texts({"vanilla", "Vanilla"})},
      {"prefixed server pack", texts({"Paper:extra", "vanilla"}), texts({"vanilla"})},
      {"empty list", NbtList{}, texts({"vanilla"})},
      {"vanilla kept where it is", texts({"file/a", "vanilla"}), texts({"file/a", "vanilla"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tests::TempDir dir;
    write_nbt(dir, "world/level.dat", bukkit_level(std::nullopt, std::nullopt, c.enabled));
    ASSERT_TRUE(migrate_world_layout(dir.path(), dir / "world", "1.21").has_value());
    const auto level = read_nbt(dir / "world/level.dat");
    ASSERT_TRUE(level.has_value());
    // Dereferenced without a null check because bukkit_level always writes a "Data" compound.
    const auto& d = std::get<NbtCompound>(data_of(*level)->v);
    EXPECT_EQ(std::get<NbtCompound>(d.at("DataPacks").v).at("Enabled"), NbtValue{c.want});
  }
}

TEST(WorldLayoutMigrationTest, WorldGenSettingsFromLevelDat) {
  // A level.dat with no RandomSeed, whose seed sits one level deeper under WorldGenSettings. Its
  // version 3700 differs from the other cases, so a fallback version could not pass for it.
  NbtCompound settings_seed;
  {
    NbtCompound data;
    NbtCompound gen;
    gen.emplace("seed", NbtValue{std::int64_t{77}});
    data.emplace("WorldGenSettings", NbtValue{std::move(gen)});
    data.emplace("DataVersion", NbtValue{std::int32_t{3700}});
    settings_seed.emplace("Data", NbtValue{std::move(data)});
  }
  // Built without a version so that the Long added on the next line is its only DataVersion. The
  // value 3955 would be usable as an Int; stored as a Long it must be ignored in favour of the
  // default.
  NbtCompound long_version = bukkit_level(NbtValue{std::int64_t{5}}, std::nullopt);
  std::get<NbtCompound>(long_version.at("Data").v).emplace("DataVersion", NbtValue{std::int64_t{3955}});
  // An empty want means that no settings file may appear, which is the case when no seed can be
  // found. The case without DataVersion spells its expected fallback as the number 4790, so
  // changing the default means changing that case as well.
  const struct {
    const char* name;
    NbtCompound level;
    std::optional<NbtCompound> want;
  } cases[] = {
      {"RandomSeed and DataVersion", bukkit_level(NbtValue{std::int64_t{42}}, 3955), build_world_gen_settings(42, 3955)},
      {"no DataVersion", bukkit_level(NbtValue{std::int64_t{42}}, std::nullopt), build_world_gen_settings(42, 4790)},
      {"DataVersion that is not an Int", long_version, build_world_gen_settings(5, kDefaultWorldGenDataVersion)},
      {"WorldGenSettings seed", settings_seed, build_world_gen_settings(77, 3700)},
      {"no seed: no file", bukkit_level(std::nullopt, 3955), std::nullopt},
      {"no data compound: no file", NbtCompound{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tests::TempDir dir;
    write_nbt(dir, "world/level.dat", c.level);
    auto warnings = migrate_world_layout(dir.path(), dir / "world", "26.1");
    ASSERT_TRUE(warnings.has_value()) << warnings.error().message;
    // Holds for the cases without a seed too: leaving out the settings file is not reported as a
    // warning.
    EXPECT_TRUE(warnings->empty());
    ASSERT_EQ(tests::exists_itself(dir / kSettings), c.want.has_value());
    if (c.want) {
      // If the file cannot be read, read_nbt gives nullopt, which is unequal to want, so the check
      // fails cleanly.
      EXPECT_EQ(read_nbt(dir / kSettings), c.want);
    }
  }

  // Toward the classic layout none is written.
  tests::TempDir dir;
  write_nbt(dir, "world/level.dat", bukkit_level(NbtValue{std::int64_t{42}}, 3955));
  ASSERT_TRUE(migrate_world_layout(dir.path(), dir / "world", "1.21.4").has_value());
  EXPECT_FALSE(tests::exists_itself(dir / kSettings));
}

TEST(WorldLayoutMigrationTest, ExistingSettingsAreKept) {
  tests::TempDir dir;
  write_nbt(dir, "world/level.dat", bukkit_level(NbtValue{std::int64_t{42}}, 3955));
  // Not valid NBT, which shows that the mere presence of the file is enough for it to be kept.
  dir.write(kSettings, "mine");
  ASSERT_TRUE(migrate_world_layout(dir.path(), dir / "world", "26.1").has_value());
  EXPECT_EQ(tests::read_file(dir / kSettings), "mine");
}

// Damaged metadata does not stop the conversion: the region files still move and the call succeeds
// with a single warning.
TEST(WorldLayoutMigrationTest, UnreadableLevelDatIsLeftAsItWas) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {{"not gzip", "plain bytes, not gzip"}, {"empty", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tests::TempDir dir;
    classic_world(dir);
    dir.write("world/level.dat", c.bytes);
    auto warnings = migrate_world_layout(dir.path(), dir / "world", "26.1.2");
    ASSERT_TRUE(warnings.has_value()) << warnings.error().message;
    // An ASSERT, because front() on the next line needs an element.
    ASSERT_EQ(warnings->size(), 1U);
    EXPECT_TRUE(warnings->front().starts_with("world/level.dat could not be read")) << warnings->front();
    EXPECT_EQ(tests::read_file(dir / "world/level.dat"), c.bytes);
    EXPECT_TRUE(stdfs::is_regular_file(dir / "world/dimensions/minecraft/overworld/region/r.0.0.mca"));
    // Without a readable level.dat there is no seed to write.
    EXPECT_FALSE(tests::exists_itself(dir / kSettings));
    // The file was never rewritten, so the server packs stay too.
    EXPECT_TRUE(tests::exists_itself(dir / "world/datapacks/bukkit"));
  }
}

// A link inside the world leading out of the root is never followed: it stays
// where it was, its target untouched, and the folder holding it is reported.
TEST(WorldLayoutMigrationTest, LinksLeadingOutStay) {
  tests::TempDir dir;
  dir.write("outside/r.5.5.mca", "outside");
  dir.write("root/world/region/r.0.0.mca", "region");
  // Two kinds of link are covered: this one lies among real files in a folder that is moved, the
  // next one stands in the place of such a folder.
  stdfs::create_directory_symlink(dir / "outside", dir / "root/world/region/escape");
  stdfs::create_directory_symlink(dir / "outside", dir / "root/world/playerdata");

  auto warnings = migrate_world_layout(dir / "root", dir / "root/world", "26.1");
  ASSERT_TRUE(warnings.has_value()) << warnings.error().message;
  // Only the region folder is reported. The playerdata link is left alone without a warning of its
  // own, and no players folder is created for it.
  ASSERT_EQ(warnings->size(), 1U);
  EXPECT_EQ(warnings->front(), "world/region still holds entries that were not moved; it was left in place");
  EXPECT_TRUE(stdfs::is_symlink(dir / "root/world/region/escape"));
  EXPECT_TRUE(stdfs::is_symlink(dir / "root/world/playerdata"));
  // A link beside it does not keep an ordinary file from moving.
  EXPECT_EQ(tests::read_file(dir / "root/world/dimensions/minecraft/overworld/region/r.0.0.mca"), "region");
  EXPECT_EQ(tests::read_file(dir / "outside/r.5.5.mca"), "outside");
  EXPECT_FALSE(tests::exists_itself(dir / "root/world/players"));
}

TEST(WorldLayoutMigrationTest, Failures) {
  tests::TempDir dir;
  dir.write("root/world/region/r.0.0.mca", "region");
  // A world outside the root is refused before anything moves.
  auto outside = migrate_world_layout(dir / "root", dir / "world", "26.1");
  ASSERT_FALSE(outside.has_value());
  // The path is a sibling of the root and does not exist either; the code shows that the refusal
  // is about its position.
  EXPECT_EQ(outside.error().code, std::errc::operation_not_permitted);

  // A destination that cannot be created ends the conversion.
  dir.write("root/world/dimensions", "a file where a folder belongs");
  auto blocked = migrate_world_layout(dir / "root", dir / "root/world", "26.1");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_FALSE(blocked.error().message.empty());
  // The source is still complete after the failed call, so no region file was lost on the way.
  EXPECT_EQ(tests::read_file(dir / "root/world/region/r.0.0.mca"), "region");
}

}  // namespace
}  // namespace dravik::core::world
