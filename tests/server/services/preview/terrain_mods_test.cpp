// Listing a mods folder's jars as terrain mod candidates.

#include "server/services/preview/terrain_mods.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/metadata/terrain_classifier.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::server::services::preview {
namespace {

namespace stdfs = std::filesystem;
using tests::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps the order, so the matchers below check the sequence as well as the names.
std::vector<std::string> names(const std::vector<TerrainModCandidate>& candidates) {
  std::vector<std::string> out;
  for (const auto& candidate : candidates) out.push_back(candidate.file_name);
  return out;
}

// Neither case is an error: the call succeeds with an empty list. The link can take the name mods
// only because listing the missing folder did not create it, and its target holds a jar that would
// be listed if the link were followed.
TEST(ListTerrainModCandidates, MissingFolderOrALinkedFolderIsEmpty) {
  TempDir dir;
  auto missing = list_terrain_mod_candidates(dir / "mods");
  ASSERT_TRUE(missing);
  EXPECT_THAT(*missing, IsEmpty());
  TempDir outside;
  outside.write("terralith-2.5.jar", "x");
  stdfs::create_directory_symlink(outside.path(), dir / "mods");
  auto linked = list_terrain_mod_candidates(dir / "mods");
  ASSERT_TRUE(linked);
  EXPECT_THAT(*linked, IsEmpty());
}

// Each entry but Cool.JAR breaks one rule: .jar has nothing before the extension, two names end in
// something else, folder.jar is a directory, broken.jar points at nothing, and linked.jar is a
// link although its target is a regular jar. The extension is matched without regard to case.
TEST(ListTerrainModCandidates, OnlyRegularJarFiles) {
  TempDir dir;
  TempDir outside;
  outside.write("tectonic.jar", "x");
  dir.write("mods/Cool.JAR", "x");
  dir.write("mods/.jar", "x");
  dir.write("mods/x.jar.disabled", "x");
  dir.write("mods/readme.txt", "x");
  stdfs::create_directories(dir / "mods" / "folder.jar");
  stdfs::create_symlink(dir / "mods" / "gone.jar", dir / "mods" / "broken.jar");
  stdfs::create_symlink(outside / "tectonic.jar", dir / "mods" / "linked.jar");
  auto listed = list_terrain_mod_candidates(dir / "mods");
  ASSERT_TRUE(listed);
  EXPECT_THAT(names(*listed), ElementsAre("Cool.JAR"));
}

TEST(ListTerrainModCandidates, LikelyTerrainFirstEachInListingOrder) {
  TempDir dir;
  for (const auto* name : {"sodium-0.5.jar", "terralith-2.5.jar", "jei-1.jar", "tectonic-2.jar"}) {
    dir.write(std::string("mods/") + name, "x");
  }
  auto listed = list_terrain_mod_candidates(dir / "mods");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 4U);
  // Listing order is the file system's; the partition must keep it.
  std::vector<std::string> likely;
  std::vector<std::string> other;
  std::error_code ec;
  // Walking the same unchanged folder again gives the order the listing saw.
  for (const auto& entry : stdfs::directory_iterator(dir / "mods")) {
    const auto name = entry.path().filename().string();
    (core::metadata::classify_terrain_mod(name).is_likely_terrain ? likely : other).push_back(name);
  }
  likely.insert(likely.end(), other.begin(), other.end());
  EXPECT_EQ(names(*listed), likely);
  for (const auto& candidate : *listed) {
    const auto verdict = core::metadata::classify_terrain_mod(candidate.file_name);
    EXPECT_EQ(candidate.name, candidate.file_name);
    EXPECT_EQ(candidate.reason, verdict.reason);
    EXPECT_EQ(candidate.is_likely_terrain, verdict.is_likely_terrain);
  }
  // Both groups must be non-empty, or the order check above would hold without any partition.
  EXPECT_TRUE(listed->front().is_likely_terrain);
  EXPECT_FALSE(listed->back().is_likely_terrain);
}

TEST(ListTerrainModCandidates, NonUtf8NamesBecomeText) {
  TempDir dir;
  // E9 before a full stop is not valid UTF-8; the one byte becomes one U+FFFD, written EF BF BD
  // below.
  dir.write("mods/caf\xE9.jar", "x");
  auto listed = list_terrain_mod_candidates(dir / "mods");
  ASSERT_TRUE(listed);
  EXPECT_THAT(names(*listed), ElementsAre("caf\xEF\xBF\xBD.jar"));
}

}  // namespace
}  // namespace dravik::server::services::preview
