// Finding the overworld region folder of a world: the fixed layouts, the
// bounded search below the world folders, and links that lead nowhere.

#include "server/services/preview/region_dir_search.hpp"

#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/services/preview/engine_test_support.hpp"

namespace dravik::server::services::preview {
namespace {

namespace stdfs = std::filesystem;
using tests::TempDir;

constexpr std::string_view kRegionFile = "r.0.0.mca";

TEST(FindRegionDir, LayoutsAndSearch) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> files;     // below the instance folder I
    std::vector<std::string_view> folders;   // empty folders below I
    bool server_root_is_instance;            // else R is I/server
    std::optional<std::string_view> found;   // relative to I
  };
  const Case cases[] = {
      {"overworld preferred to an empty world/region",
       {"server/world/dimensions/minecraft/overworld/region/r.0.0.mca"},
       {"server/world/region"},
       false,
       "server/world/dimensions/minecraft/overworld/region"},
      {"one file of any name counts", {"server/world/region/notes.txt"}, {}, false, "server/world/region"},
      {"an empty region folder does not count", {}, {"server/world/region"}, false, std::nullopt},
      {"another world name is not found", {"server/survival/region/r.0.0.mca"}, {}, false, std::nullopt},
      {"the instance's own world after the server's", {"world/region/r.0.0.mca"}, {"server"}, false, "world/region"},
      {"the instance's server folder when R is I", {"server/world/region/r.0.0.mca"}, {}, true, "server/world/region"},
      {"four levels below world", {"server/world/a/b/c/region/r.0.0.mca"}, {}, false, "server/world/a/b/c/region"},
      {"five levels below world is too deep", {"server/world/a/b/c/d/region/r.0.0.mca"}, {}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir instance;
    for (const auto file : c.files) instance.write(file, "x");
    for (const auto folder : c.folders) stdfs::create_directories(instance / folder);
    const auto server_root = c.server_root_is_instance ? instance.path() : instance / "server";
    const auto found = find_region_dir(instance.path(), server_root);
    if (c.found) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, instance / *c.found);
    } else {
      EXPECT_EQ(found, std::nullopt);
    }
  }
}

// A region folder, world folder or search folder planted as a link to a
// folder outside the instance is never taken, however full it is.
TEST(FindRegionDir, NeverFollowsALinkOut) {
  struct Case {
    std::string_view name;
    std::string_view link;    // below I, pointing at the outside world's folder
    std::string_view target;  // below the outside folder
  };
  const Case cases[] = {
      {"region folder", "server/world/region", "world/region"},
      {"overworld folder", "server/world/dimensions", "world/dimensions"},
      {"world folder", "server/world", "world"},
      {"folder inside the search", "server/world/nested", "world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir outside;
    outside.write("world/region/r.0.0.mca", "x");
    outside.write("world/dimensions/minecraft/overworld/region/r.0.0.mca", "x");
    TempDir instance;
    const auto link = instance / c.link;
    stdfs::create_directories(link.parent_path());
    stdfs::create_directory_symlink(outside / c.target, link);
    EXPECT_EQ(find_region_dir(instance.path(), instance / "server"), std::nullopt);
  }
}

TEST(FindRegionDir, ASingleRootIsPassedTwice) {
  TempDir seed_dir;
  seed_dir.write(std::string("world/region/") + std::string(kRegionFile), "x");
  EXPECT_EQ(find_region_dir(seed_dir.path(), seed_dir.path()), seed_dir / "world/region");
}

}  // namespace
}  // namespace dravik::server::services::preview
