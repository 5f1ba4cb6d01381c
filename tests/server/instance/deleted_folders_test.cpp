#include "server/instance/deleted_folders.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/tree_snapshot.hpp"

namespace dravik::server::instance {
namespace {

namespace fs = std::filesystem;

// Only a folder of the exact shape a delete gives is the panel's: anything
// else at the top of the instances folder, a link of that name and where it
// leads included, stays as it is.
TEST(DeletedFoldersTest, OnlyFoldersOfTheSetAsideShapeAreRemoved) {
  tests::TempDir dir;
  const auto instances = dir / "instances";
  const std::string set_aside = new_deleted_folder_name();
  ASSERT_TRUE(is_deleted_folder_name(set_aside));
  dir.write("instances/" + set_aside + "/instance.json", "{}");
  dir.write("instances/" + set_aside + "/server/world/level.dat", "gone");
  const std::vector<std::string> kept_folders = {
      ".deleted-0F8FAD5B-D9CB-469F-A165-70867728950E",  // upper case: not a name the panel makes
      ".deleted-0f8fad5b-d9cb-169f-a165-70867728950e",  // version 1
      ".deleted-notes",
      ".deleted-0f8fad5b-d9cb-469f-a165-70867728950e-old",
      "deleted-0f8fad5b-d9cb-469f-a165-70867728950e",
      "a1b2c3d4",
  };
  for (const auto& name : kept_folders) dir.write("instances/" + name + "/keep.txt", name);
  dir.write("instances/.deleted-1b4e28ba-2fa1-4d2b-883f-0016d3cca427", "a file of that name");
  dir.write("outside/keep.txt", "the operator's");
  fs::create_directory_symlink(dir / "outside", instances / ".deleted-6fa459ea-ee8a-4ca4-894e-db77e160355e");
  const auto before = tests::snapshot_tree(dir.path());

  remove_deleted_folders(instances);
  auto expected = before;
  std::erase_if(expected, [&](const auto& entry) { return entry.first.starts_with("instances/" + set_aside); });
  EXPECT_EQ(tests::snapshot_tree(dir.path()), expected);
}

}  // namespace
}  // namespace dravik::server::instance
