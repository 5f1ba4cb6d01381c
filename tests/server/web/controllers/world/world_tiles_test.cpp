/*
 * Exercises the map tile route over HTTP and, in the last test, calls the two service functions
 * behind a kept tile directly. The fixture starts the app, creates one instance and renders the
 * expected PNG itself, so replies can be compared byte for byte. Tests lay out region files, seed
 * worlds, links and kept tiles on disk, send a request, then check both the reply and what the
 * cache folders hold. A kept tile is judged by its age against its region, so the order in which a
 * test writes the two files matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>

#include "core/crypto/digest.hpp"
#include "core/world/region_tile.hpp"
#include "server/web/controllers/world/tile_service.hpp"
#include "tests/server/log_capture.hpp"
#include "tests/server/web/controllers/world/world_app_fixture.hpp"

namespace dravik::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kCached = "public, max-age=60";
constexpr std::string_view kForced = "no-cache, no-store, must-revalidate";

class WorldTilesTest : public WorldAppFixture {
 protected:
  void SetUp() override {
    start_world_app();
    // A failed ASSERT inside start_world_app only returns from that function, so SetUp has to stop
    // here itself before it uses the app.
    if (HasFatalFailure()) return;
    id_ = create_instance("Mapped");
    // A failed render becomes an empty string, which the next line turns into a failure. Otherwise
    // replies would be compared against nothing.
    expected_png_ = core::world::render_region_tile(fixture_region().parent_path(), 0, 0).value_or("");
    ASSERT_FALSE(expected_png_.empty());
  }

  // Tiles of the instance's own world lie directly in this folder, those of a seed world in a
  // subfolder such as s-abc.
  fs::path tiles() const { return instance_dir(id_) / ".cache/world-tiles"; }
  fs::path seeds() const { return instance_dir(id_) / ".cache/world-seeds"; }

  static ino_t inode(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
  }

  void expect_png(const RawReply& reply, std::string_view cache_control, const std::string& label) {
    EXPECT_EQ(reply.status, 200) << label << ": " << reply.body;
    EXPECT_EQ(reply.header("content-type"), "image/png") << label;
    EXPECT_EQ(reply.header("cache-control"), cache_control) << label;
    // Compared with EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print binary image
    // data into the test log.
    EXPECT_TRUE(reply.body == expected_png_) << label;
  }

  std::string id_;
  std::string expected_png_;
};

TEST_F(WorldTilesTest, QueryRefusalsNameTheirReason) {
  // rx and rz must fit in 32 signed bits: 2147483648 is one above the largest value and
  // -2147483649 one below the smallest. %0A and %0D decode to line feed and carriage return.
  const struct {
    std::string_view query;
    std::string_view body;
  } cases[] = {
      {"rz=0", "Failed to deserialize query string: missing field `rx`"},
      {"rx=0", "Failed to deserialize query string: missing field `rz`"},
      {"rx=a&rz=0", "Failed to deserialize query string: invalid digit found in string"},
      {"rx=0&rz=0&force=1", "Failed to deserialize query string: provided string was not `true` or `false`"},
      {"rx=0&rz=0&rz=1", "Failed to deserialize query string: duplicate field `rz`"},
      {"rx=2147483648&rz=0", "Failed to deserialize query string: number too large to fit in target type"},
      {"rx=0&rz=-2147483649", "Failed to deserialize query string: number too small to fit in target type"},
      {"rx=0&rz=0&seed=a%0Ab", "Property values must not contain line breaks."},
      {"rx=0&rz=0&seed=a%0D", "Property values must not contain line breaks."},
  };
  for (const auto& c : cases) {
    const auto reply = tile(id_, c.query);
    EXPECT_EQ(reply.status, 400) << c.query;
    EXPECT_EQ(reply.body, c.body) << c.query;
  }
  EXPECT_FALSE(fs::exists(instance_dir(id_) / ".cache"));
}

TEST_F(WorldTilesTest, NothingToShowIsAnEmptyReply) {
  // With region 0,0 in place, the last four cases come up empty because of their coordinates and
  // not for want of a world.
  place_region(id_, "server/world/region");
  const struct {
    std::string id;
    // A region spans 512 blocks, so rx=58594 starts at block 30000128 and rz=-58595 ends at
    // -30000129, both beyond 30000000. The extremes of the 32-bit range still parse, so they get
    // 204 and not 400.
    std::string query;
  } cases[] = {
      {"0000beef", "rx=0&rz=0"},            // no such instance
      {"..%2Fx", "rx=0&rz=0"},              // hostile ids
      {"%2Fabs", "rx=0&rz=0"},
      {"%2E", "rx=0&rz=0"},
      {"%00", "rx=0&rz=0"},
      {std::string(300, 'a'), "rx=0&rz=0"},
      {id_, "rx=1&rz=0"},                   // no region file there
      {id_, "rx=58594&rz=0"},               // past the world border
      {id_, "rx=0&rz=-58595"},
      {id_, "rx=2147483647&rz=-2147483648"},
  };
  for (const auto& c : cases) {
    const auto reply = tile(c.id, c.query);
    EXPECT_EQ(reply.status, 204) << c.id << " " << c.query;
    EXPECT_EQ(reply.body, "") << c.id << " " << c.query;
  }
  EXPECT_FALSE(fs::exists(tiles()));
  EXPECT_FALSE(fs::exists(dir_ / "data/x"));
}

TEST_F(WorldTilesTest, TilesAreCachedUntilTheirRegionChanges) {
  LogCapture logs;
  const fs::path region = place_region(id_, "server/world/region");
  const fs::path cached = tiles() / "r.0.0.png";

  expect_png(tile(id_, "rx=0&rz=0"), kCached, "first render");
  ASSERT_EQ(read_file(cached), expected_png_);
  EXPECT_NE(logs.lines().find(fmt::format("[WorldGen Tile] Successfully rendered tile r.0.0.png for instance {} ({} bytes)",
                                          id_, expected_png_.size())),
            std::string::npos)
      << logs.lines();

  // A tile not older than its region is answered from the disk as it is.
  dir_.write(fs::relative(cached, dir_.path()).string(), "cached bytes");
  // The planted text is no PNG, so getting it back shows that the file was sent without a render.
  auto reply = tile(id_, "rx=0&rz=0");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("cache-control"), kCached);
  EXPECT_EQ(reply.body, "cached bytes");

  // force renders anew, is not to be cached by the browser, and replaces the tile.
  expect_png(tile(id_, "rx=0&rz=0&force=true"), kForced, "forced");
  EXPECT_EQ(read_file(cached), expected_png_);

  // A region touched after its tile renders again.
  dir_.write(fs::relative(cached, dir_.path()).string(), "stale");
  // The time is set from the tile's own, so the region is newer by a fixed margin without a sleep
  // and whatever the resolution of file times.
  fs::last_write_time(region, fs::last_write_time(cached) + 10s);
  expect_png(tile(id_, "rx=0&rz=0&force=false"), kCached, "touched region");
  EXPECT_EQ(read_file(cached), expected_png_);
  // The region's time may still lie ahead of the new tile's, so this request may render once more;
  // the body has to be the same either way.
  EXPECT_EQ(tile(id_, "rx=0&rz=0").body, expected_png_);
}

TEST_F(WorldTilesTest, SeedWorldsAndTheirTileFolders) {
  place_region(id_, ".cache/world-seeds/s-abc/world/region");
  // Neither the first listed seed world nor another seed's is shown without a seed.
  EXPECT_EQ(tile(id_, "rx=0&rz=0").status, 204);
  // The pluses decode to spaces, and the seed is trimmed to abc before the folder s-abc is looked
  // up.
  expect_png(tile(id_, "rx=0&rz=0&seed=+abc+"), kCached, "seeded");
  EXPECT_TRUE(fs::exists(tiles() / "s-abc/r.0.0.png"));

  // Without a seed the instance's active seed decides.
  fs::remove_all(tiles());
  dir_.write(fs::relative(instance_dir(id_) / "server/server.properties", dir_.path()).string(), "level-seed=abc\n");
  expect_png(tile(id_, "rx=0&rz=0"), kCached, "active seed");
  EXPECT_TRUE(fs::exists(tiles() / "s-abc/r.0.0.png"));
  EXPECT_FALSE(fs::exists(tiles() / "r.0.0.png"));

  // The instance's own world comes first, and its tiles are kept as its own.
  fs::remove_all(tiles());
  place_region(id_, "server/world/region");
  expect_png(tile(id_, "rx=0&rz=0&seed=other"), kCached, "own world");
  EXPECT_TRUE(fs::exists(tiles() / "r.0.0.png"));
  EXPECT_FALSE(fs::exists(tiles() / "s-other"));
}

TEST_F(WorldTilesTest, HostileSeedsStayInTheirOwnFolders) {
  // Worlds where a seed taken as a folder name would lead.
  for (const char* naive : {"default", "s-x", ".", "../x"}) {
    place_region(id_, fs::path(".cache/world-seeds") / naive / "world/region");
  }
  // default, ., s-x and ../x each have a world at the path their raw text names, ../x being
  // .cache/x. A 204 shows that the seed's text is not used as the folder name as it stands.
  for (const char* seed : {"..%2Fx", "%2Fabs", "default", ".", "s-x", "%00"}) {
    const auto reply = tile(id_, std::string("rx=0&rz=0&seed=") + seed);
    EXPECT_EQ(reply.status, 204) << seed;
  }
  EXPECT_FALSE(fs::exists(tiles()));

  // A long seed has a hashed folder of its own.
  const std::string long_seed(300, 'a');
  // 300 characters exceed the 255-byte limit on a file name common to Linux file systems; h- and
  // 64 hex digits make 66.
  const std::string hashed = "h-" + core::crypto::sha256_hex(long_seed);
  place_region(id_, fs::path(".cache/world-seeds") / hashed / "world/region");
  expect_png(tile(id_, "rx=0&rz=0&seed=" + long_seed), kCached, "long seed");
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(tiles())) {
    names.insert(fs::relative(entry.path(), tiles()).string());
  }
  // The whole listing is compared, so a leftover temporary file or a second folder would fail the
  // test too.
  EXPECT_EQ(names, (std::set<std::string>{hashed, hashed + "/r.0.0.png"}));
}

TEST_F(WorldTilesTest, LinksInTheCacheAreNeverFollowed) {
  dir_.write("outside/sentinel", "keep");
  fs::create_directories(dir_ / "outside/tiles");
  const auto outside_entries = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "outside")) {
      names.insert(fs::relative(entry.path(), dir_ / "outside").string());
    }
    return names;
  };
  const auto before = outside_entries();

  // A seed world that is a link to a world outside is not read.
  fs::create_directories(dir_ / "outside/world/world/region");
  fs::copy_file(fixture_region(), dir_ / "outside/world/world/region/r.0.0.mca");
  fs::create_directories(seeds());
  // The link stands where seed abc is looked up, and a complete world lies behind it, so only the
  // link can explain the 204.
  fs::create_directory_symlink(dir_ / "outside/world", seeds() / "s-abc");
  EXPECT_EQ(tile(id_, "rx=0&rz=0&seed=abc").status, 204);

  // A tile folder that is a link is not written through.
  place_region(id_, "server/world/region");
  fs::create_directory_symlink(dir_ / "outside/tiles", tiles());
  expect_png(tile(id_, "rx=0&rz=0"), kCached, "linked tile folder");
  EXPECT_TRUE(fs::is_empty(dir_ / "outside/tiles"));

  // A tile that is a link is neither served nor written through.
  fs::remove(tiles());
  fs::create_directories(tiles());
  fs::create_symlink(dir_ / "outside/sentinel", tiles() / "r.0.0.png");
  expect_png(tile(id_, "rx=0&rz=0"), kCached, "linked tile");
  EXPECT_FALSE(fs::is_symlink(tiles() / "r.0.0.png"));
  EXPECT_EQ(read_file(tiles() / "r.0.0.png"), expected_png_);

  EXPECT_EQ(read_file(dir_ / "outside/sentinel"), "keep");
  auto after = outside_entries();
  // erase returns how many entries it removed, so a sum of 4 shows that the four entries this test
  // added itself are still there. What remains must equal the earlier listing, sentinel and tiles.
  EXPECT_EQ(after.erase("world") + after.erase("world/world") + after.erase("world/world/region") +
                after.erase("world/world/region/r.0.0.mca"),
            4U);
  EXPECT_EQ(after, before);
}

// The id reaches the tile route without a look-up: a folder among the
// instances that is a link to a world elsewhere is neither read nor cached.
TEST_F(WorldTilesTest, LinkedInstanceFolderIsNeverFollowed) {
  fs::create_directories(dir_ / "outside/linked/server/world/region");
  fs::copy_file(fixture_region(), dir_ / "outside/linked/server/world/region/r.0.0.mca");
  fs::create_directory_symlink(dir_ / "outside/linked", instance_dir("linked"));
  EXPECT_EQ(tile("linked", "rx=0&rz=0").status, 204);
  // With a kept tile behind the link, the next request could be answered from the cache and the
  // forced one could overwrite it; neither may happen.
  dir_.write("outside/linked/.cache/world-tiles/r.0.0.png", "kept outside");
  EXPECT_EQ(tile("linked", "rx=0&rz=0").status, 204);
  EXPECT_EQ(tile("linked", "rx=0&rz=0&force=true").status, 204);
  EXPECT_EQ(read_file(dir_ / "outside/linked/.cache/world-tiles/r.0.0.png"), "kept outside");
}

// The request thread's own look-up answers only where the full way would
// answer with the same kept tile, and leaves everything else to it.
TEST_F(WorldTilesTest, KeptTilesFoundOnTheRequestThreadMatchTheFullWay) {
  using web::controllers::world::cached_own_world_tile;
  using web::controllers::world::serve_region_tile;
  using web::controllers::world::TileOutcome;
  const fs::path instances = instance_dir(id_).parent_path();
  // Reads through the outcome's open file at offset 0, which leaves the file position alone, so
  // one outcome can be read twice. A failed or short read gives an empty string, which cannot pass
  // for "kept".
  const auto body_of = [](const TileOutcome& outcome) {
    std::string bytes(outcome.size, '\0');
    return ::pread(outcome.file.get(), bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size())
               ? bytes
               : std::string();
  };
  // Call it after the region is placed: the tile has to be no older than the region to count as
  // current.
  const auto keep_tile = [&](const fs::path& folder, std::string_view bytes) {
    dir_.write(fs::relative(folder / "r.0.0.png", dir_.path()).string(), std::string(bytes));
  };
  const struct {
    std::string_view name;
    std::function<void()> arrange;
    bool fast;  // the request thread answers
    web::controllers::world::TileQuery query;
  } cases[] = {
      {"own world, kept tile", [&] { place_region(id_, "server/world/region"); keep_tile(tiles(), "kept"); }, true, {}},
      {"world beside the server folder", [&] { place_region(id_, "world/region"); keep_tile(tiles(), "kept"); },
       true, {}},
      {"forced", [&] { place_region(id_, "server/world/region"); keep_tile(tiles(), "kept"); }, false,
       {.seed = std::nullopt, .force = true}},
      {"region newer than its tile",
       [&] {
         const fs::path region = place_region(id_, "server/world/region");
         keep_tile(tiles(), "stale");
         fs::last_write_time(region, fs::last_write_time(tiles() / "r.0.0.png") + 10s);
       },
       false, {}},
      {"an empty layout before the one with regions",
       [&] {
         // The folder exists but holds no region, so the quick look-up gives up here although the
         // full way could go on to server/world/region.
         fs::create_directories(instance_dir(id_) / "server/world/dimensions/minecraft/overworld/region");
         place_region(id_, "server/world/region");
         keep_tile(tiles(), "kept");
       },
       false, {}},
      {"a linked world",
       [&] {
         fs::create_directories(dir_ / "elsewhere/region");
         fs::copy_file(fixture_region(), dir_ / "elsewhere/region/r.0.0.mca");
         fs::create_directories(instance_dir(id_) / "server");
         fs::create_directory_symlink(dir_ / "elsewhere", instance_dir(id_) / "server/world");
         keep_tile(tiles(), "kept");
       },
       false, {}},
      {"a seed world", [&] { place_region(id_, ".cache/world-seeds/s-abc/world/region"); keep_tile(tiles() / "s-abc", "kept"); },
       false, {.seed = "abc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one instance, so each starts without the world and cache of the one before.
    // remove_all deletes a linked world as a link and leaves the folder behind it alone.
    fs::remove_all(instance_dir(id_) / "server/world");
    fs::remove_all(instance_dir(id_) / "world");
    fs::remove_all(instance_dir(id_) / ".cache");
    c.arrange();
    auto fast = cached_own_world_tile(instances, id_, c.query);
    ASSERT_EQ(fast.has_value(), c.fast);
    if (!fast) continue;
    EXPECT_EQ(fast->kind, TileOutcome::Kind::cached);
    auto full = serve_region_tile(instances, id_, c.query);
    ASSERT_EQ(full.kind, TileOutcome::Kind::cached);
    EXPECT_EQ(body_of(*fast), body_of(full));
    // Two failed reads would also compare equal as empty strings, so the planted text is checked
    // by itself.
    EXPECT_EQ(body_of(*fast), "kept");
  }
  EXPECT_FALSE(cached_own_world_tile(instances, "../x", {}).has_value());
}

}  // namespace
}  // namespace dravik::tests
