#include "core/world/world_analysis.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/world/nbt_writer.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::world {
namespace {

namespace stdfs = std::filesystem;

void regions(const tests::TempDir& dir, const std::string& folder, int count, std::string_view ext = "mca") {
  for (int i = 0; i < count; ++i) dir.write(folder + "/r." + std::to_string(i) + ".0." + std::string(ext), "x");
}

void level_dat(const tests::TempDir& dir, const std::string& rel, std::string_view name = "w") {
  NbtCompound data;
  data.emplace("LevelName", NbtValue{std::string(name)});
  NbtCompound root;
  root.emplace("Data", NbtValue{std::move(data)});
  const auto packed = nbt_encode_gzip(root).value();
  dir.write(rel, std::string_view(reinterpret_cast<const char*>(packed.data()), packed.size()));
}

struct Counts {
  std::uint64_t overworld = 0, nether = 0, end = 0, players = 0, advancements = 0, stats = 0, entities = 0, poi = 0;
  std::string_view layout = kLayoutLegacy;
  bool bukkit = false;
};

TEST(WorldAnalysisTest, CountsAndLayouts) {
  const struct {
    const char* name;
    std::function<void(const tests::TempDir&)> fill;
    Counts want;
  } cases[] = {
      {"classic 12/3/1",
       [](const auto& d) {
         regions(d, "world/region", 12);
         regions(d, "world/DIM-1/region", 3);
         regions(d, "world/DIM1/region", 1);
       },
       {.overworld = 12, .nether = 3, .end = 1}},
      {"bukkit split counts the siblings",
       [](const auto& d) {
         regions(d, "world/region", 2);
         regions(d, "world_nether/DIM-1/region", 3);
         regions(d, "world_nether/region", 1);
         regions(d, "world_the_end/DIM1/region", 1);
         regions(d, "world_nether/DIM-1/entities", 2);
       },
       {.overworld = 2, .nether = 4, .end = 1, .entities = 2, .layout = kLayoutBukkitSplit, .bukkit = true}},
      {"an empty overworld region folder is unified",
       [](const auto& d) { stdfs::create_directories(d / "world/dimensions/minecraft/overworld/region"); },
       {.layout = kLayoutUnified}},
      {"players/data alone is unified",
       [](const auto& d) {
         regions(d, "world/players/data", 2, "dat");
         regions(d, "world/playerdata", 5, "dat");
       },
       {.players = 2, .layout = kLayoutUnified}},
      {"unified regions win over classic ones",
       [](const auto& d) {
         regions(d, "world/dimensions/minecraft/overworld/region", 2);
         regions(d, "world/region", 5);
         regions(d, "world/dimensions/minecraft/the_nether/region", 1);
         regions(d, "world/DIM-1/region", 7);
       },
       {.overworld = 2, .nether = 1, .layout = kLayoutUnified}},
      {"only files named *.mca in any case count",
       [](const auto& d) {
         d.write("world/region/r.0.0.MCA", "x");
         d.write("world/region/r.0.0.mca.bak", "x");
         d.write("world/region/.mca", "x");
         d.write("world/region/r.2.2", "x");
         stdfs::create_directories(d / "world/region/r.1.1.mca");
         stdfs::create_symlink("r.0.0.MCA", d / "world/region/r.3.3.mca");  // links are followed
       },
       {.overworld = 2}},
      {"a sibling without world markers still adds its entities",
       [](const auto& d) {
         regions(d, "world_nether/entities", 2);
         regions(d, "world_nether/poi", 1);
       },
       {.entities = 2, .poi = 1}},
      {"classic player files and dimension data",
       [](const auto& d) {
         regions(d, "world/playerdata", 2, "dat");
         d.write("world/playerdata/x.dat_old", "x");
         regions(d, "world/advancements", 3, "json");
         regions(d, "world/stats", 1, "json");
         regions(d, "world/entities", 2);
         regions(d, "world/DIM-1/entities", 1);
         regions(d, "world/DIM1/poi", 4);
       },
       {.players = 2, .advancements = 3, .stats = 1, .entities = 3, .poi = 4}},
      {"unified dimension data hides classic but not the siblings'",
       [](const auto& d) {
         regions(d, "world/dimensions/minecraft/the_end/entities", 1);
         regions(d, "world/entities", 9);
         regions(d, "world_the_end/DIM1/entities", 2);
         regions(d, "world/players/stats", 2, "json");
       },
       {.stats = 2, .entities = 3, .layout = kLayoutBukkitSplit, .bukkit = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tests::TempDir dir;
    stdfs::create_directories(dir / "world");
    c.fill(dir);
    const auto got = analyze_world_folder(dir.path(), dir / "world");
    EXPECT_EQ(got.overworld_chunks, c.want.overworld);
    EXPECT_EQ(got.nether_chunks, c.want.nether);
    EXPECT_EQ(got.end_chunks, c.want.end);
    EXPECT_EQ(got.total_chunks, c.want.overworld + c.want.nether + c.want.end);
    EXPECT_EQ(got.player_count, c.want.players);
    EXPECT_EQ(got.advancements_count, c.want.advancements);
    EXPECT_EQ(got.stats_count, c.want.stats);
    EXPECT_EQ(got.entities_count, c.want.entities);
    EXPECT_EQ(got.poi_count, c.want.poi);
    EXPECT_EQ(got.detected_layout, c.want.layout);
    EXPECT_EQ(got.bukkit_dimensions_detected, c.want.bukkit);
    EXPECT_EQ(got.folder_name, "world");
    EXPECT_FALSE(got.level_dat.has_value());
  }
}

TEST(WorldAnalysisTest, LevelDatAndFolderName) {
  tests::TempDir dir;
  level_dat(dir, "srv/survival/level.dat", "Survival");
  regions(dir, "srv/survival/region", 1);
  auto got = analyze_world_folder(dir / "srv", dir / "srv/survival/");
  ASSERT_TRUE(got.level_dat.has_value());
  EXPECT_EQ(got.level_dat->level_name, "Survival");
  EXPECT_EQ(got.folder_name, "survival");
  EXPECT_EQ(got.overworld_chunks, 1U);

  // A level.dat that is not gzip leaves the summary out; the counts stay.
  dir.write("srv/survival/level.dat", "plain text");
  got = analyze_world_folder(dir / "srv", dir / "srv/survival");
  EXPECT_FALSE(got.level_dat.has_value());
  EXPECT_EQ(got.overworld_chunks, 1U);

  // The world at the root itself takes the root's name.
  got = analyze_world_folder(dir / "srv/survival", dir / "srv/survival");
  EXPECT_EQ(got.folder_name, "survival");
  EXPECT_EQ(got.overworld_chunks, 1U);
}

// Nothing outside the server root is counted or read, whatever links lead there.
TEST(WorldAnalysisTest, NeverLooksOutsideTheRoot) {
  tests::TempDir dir;
  regions(dir, "outside/region", 4);
  level_dat(dir, "outside/level.dat");
  stdfs::create_directories(dir / "srv/world");
  stdfs::create_directory_symlink(dir / "outside/region", dir / "srv/world/region");
  stdfs::create_symlink(dir / "outside/level.dat", dir / "srv/world/level.dat");
  stdfs::create_directory_symlink(dir / "outside", dir / "srv/world_nether");

  auto got = analyze_world_folder(dir / "srv", dir / "srv/world");
  EXPECT_EQ(got.overworld_chunks, 0U);
  EXPECT_EQ(got.nether_chunks, 0U);
  EXPECT_FALSE(got.level_dat.has_value());
  EXPECT_FALSE(got.bukkit_dimensions_detected);

  // A link inside the root is followed.
  regions(dir, "srv/kept", 2);
  stdfs::remove(dir / "srv/world/region");
  stdfs::create_directory_symlink(dir / "srv/kept", dir / "srv/world/region");
  EXPECT_EQ(analyze_world_folder(dir / "srv", dir / "srv/world").overworld_chunks, 2U);

  // A world outside the root gets no counts at all.
  got = analyze_world_folder(dir / "srv", dir / "outside");
  EXPECT_EQ(got.overworld_chunks, 0U);
  EXPECT_FALSE(got.level_dat.has_value());
  EXPECT_EQ(got.folder_name, "outside");
}

TEST(WorldAnalysisTest, IsWorldFolder) {
  const struct {
    const char* name;
    std::function<void(const tests::TempDir&)> fill;
    bool want;
  } cases[] = {
      {"region", [](const auto& d) { stdfs::create_directories(d / "f/region"); }, true},
      {"DIM-1", [](const auto& d) { stdfs::create_directories(d / "f/DIM-1"); }, true},
      {"DIM1", [](const auto& d) { stdfs::create_directories(d / "f/DIM1"); }, true},
      {"level.dat", [](const auto& d) { d.write("f/level.dat", "x"); }, true},
      {"level.dat folder", [](const auto& d) { stdfs::create_directories(d / "f/level.dat"); }, false},
      {"region file", [](const auto& d) { d.write("f/region", "x"); }, false},
      {"empty", [](const auto& d) { stdfs::create_directories(d / "f"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tests::TempDir dir;
    c.fill(dir);
    EXPECT_EQ(is_world_folder(dir / "f"), c.want);
  }
}

TEST(WorldAnalysisTest, FindWorldDir) {
  const struct {
    const char* name;
    std::function<void(const tests::TempDir&)> fill;
    std::optional<std::string_view> level_name;
    std::optional<std::string> want;  // relative to the root; "" is the root itself
  } cases[] = {
      {"the level name wins over world",
       [](const auto& d) {
         level_dat(d, "srv/survival/level.dat");
         level_dat(d, "srv/world/level.dat");
       },
       "survival", "survival"},
      {"the level name is trimmed", [](const auto& d) { level_dat(d, "srv/survival/level.dat"); }, "  survival\t", "survival"},
      {"a level name without level.dat falls back to world",
       [](const auto& d) {
         stdfs::create_directories(d / "srv/survival/region");
         level_dat(d, "srv/world/level.dat");
       },
       "survival", "world"},
      {"empty after trimming tries the root before world",
       [](const auto& d) {
         level_dat(d, "srv/level.dat");
         level_dat(d, "srv/world/level.dat");
       },
       "   ", ""},
      {"no level name: world, then the root",
       [](const auto& d) {
         level_dat(d, "srv/level.dat");
         level_dat(d, "srv/b/level.dat");
       },
       std::nullopt, ""},
      {"then the first subfolder by name",
       [](const auto& d) {
         level_dat(d, "srv/b/level.dat");
         level_dat(d, "srv/a/level.dat");
         stdfs::create_directories(d / "srv/0/region");
       },
       std::nullopt, "a"},
      {"a level.dat folder does not count", [](const auto& d) { stdfs::create_directories(d / "srv/world/level.dat"); },
       std::nullopt, std::nullopt},
      {"nothing qualifies", [](const auto& d) { stdfs::create_directories(d / "srv/mods"); }, "world", std::nullopt},
      {"a level name climbing out is ignored",
       [](const auto& d) {
         level_dat(d, "x/level.dat");
         level_dat(d, "srv/world/level.dat");
       },
       "../x", "world"},
      {"a level name climbing out further is ignored",
       [](const auto& d) {
         level_dat(d, "x/level.dat");
         level_dat(d, "srv/world/level.dat");
       },
       "a/../../x", "world"},
      {"an absolute level name is ignored",
       [](const auto& d) {
         level_dat(d, "x/level.dat");
         level_dat(d, "srv/world/level.dat");
       },
       "/etc", "world"},
      {"a level name through a link leading out is ignored",
       [](const auto& d) {
         level_dat(d, "x/level.dat");
         level_dat(d, "srv/world/level.dat");
         stdfs::create_directory_symlink(d / "x", d / "srv/out");
       },
       "out", "world"},
      {"a subfolder that is a link leading out is skipped",
       [](const auto& d) {
         level_dat(d, "x/level.dat");
         stdfs::create_directories(d / "srv");
         stdfs::create_directory_symlink(d / "x", d / "srv/a");
       },
       std::nullopt, std::nullopt},
      {"a level name with inner dots stays inside", [](const auto& d) { level_dat(d, "srv/worlds/main/level.dat"); },
       "./worlds/main/", "worlds/main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tests::TempDir dir;
    c.fill(dir);
    const auto root = dir / "srv";
    // The absolute case points at a real folder outside with a level.dat.
    std::optional<std::string> level = c.level_name ? std::optional<std::string>(*c.level_name) : std::nullopt;
    if (level == "/etc") level = (dir / "x").string();
    const auto got = find_world_dir(root, level);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << *got;
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want->empty() ? root : root / *c.want);
  }
}

}  // namespace
}  // namespace dravik::core::world
