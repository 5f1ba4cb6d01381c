/*
 * Checks the list of candidate terrain mods an instance reports, both when it is read from the
 * jars in the mods folder and when seeded rows describe the mods. Likely terrain mods come first
 * and each group is sorted by name in byte order, so the tests compare whole lists of names.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/metadata/terrain_classifier.hpp"
#include "tests/server/web/controllers/world/world_app_fixture.hpp"

namespace dravik::tests {
namespace {

namespace fs = std::filesystem;

class TerrainModsRoutesTest : public WorldAppFixture {
 protected:
  void SetUp() override {
    start_world_app();
    if (HasFatalFailure()) return;
    id_ = create_instance("Modded");
  }

  RawReply candidates() { return admin("GET", "/api/instances/" + id_ + "/terrain-mods"); }

  static std::vector<std::string> names_of(const RawReply& reply) {
    std::vector<std::string> names;
    // Held in a local so that the array the loop walks outlives the whole loop.
    const nlohmann::json body = reply.json();
    for (const auto& candidate : body.at("candidates")) names.push_back(candidate.at("name"));
    return names;
  }

  std::string id_;
};

TEST_F(TerrainModsRoutesTest, UnknownInstancesAndEmptyFolders) {
  const auto unknown = admin("GET", "/api/instances/0000beef/terrain-mods");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Instance not found: 0000beef");
  EXPECT_EQ(admin("GET", "/api/instances/..%2Fx/terrain-mods").status, 404);

  const auto empty = candidates();
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("content-type"), "application/json");
  EXPECT_EQ(empty.body, R"({"candidates":[]})");
}

// Only the lower-case .jar ending is cut from the shown name, so Cool.JAR keeps its own. The
// folder dir.jar is not listed.
TEST_F(TerrainModsRoutesTest, JarsOfTheModsFolderAreJudgedByFileName) {
  for (const char* name : {"sodium-0.5.jar", "terralith-2.5.jar", "Cool.JAR", "Biome-x.jar"}) put_mod_file(id_, name);
  fs::create_directories(mods_dir(id_) / "dir.jar");
  const auto reply = candidates();
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Likely terrain mods first, then by name in byte order (upper case first).
  EXPECT_EQ(names_of(reply), (std::vector<std::string>{"Biome-x", "terralith-2.5", "Cool.JAR", "sodium-0.5"}));
  // The reason is taken from the classifier, so a change of its wording does not break this test.
  // The object is searched for within the body because other candidates surround it.
  const auto verdict = core::metadata::classify_terrain_mod("terralith-2.5.jar");
  // The body keeps the keys in their order.
  EXPECT_NE(reply.body.find(fmt::format(R"({{"enabled":true,"file_name":"terralith-2.5.jar","iconUrl":"","icon_url":"",)"
                        R"("is_likely_terrain":true,"name":"terralith-2.5","reason":"{}","slug":""}})",
                        verdict.reason)),
            std::string::npos)
      << reply.body;
}

TEST_F(TerrainModsRoutesTest, InstalledModsComeFromTheListing) {
  auto terralith = mod_row("terralith-2.5.jar");
  terralith.title = "Terralith";
  terralith.slug = "terralith";
  terralith.icon_url = "https://cdn.example/t.png";
  auto sodium = mod_row("sodium-0.5.jar");
  sodium.enabled = false;
  auto lower = mod_row("biomesoplenty.jar");
  lower.title = "biomes o plenty";
  put_mod_file(id_, "terralith-2.5.jar");
  put_mod_file(id_, "biomesoplenty.jar");
  put_mod_file(id_, "sodium-0.5.jar.disabled");
  // The rows go in with the unlikely mod first, so the order expected below cannot come from the
  // order of the rows. The row given no title here is shown by its file name, ending included.
  seed_rows(id_, {sodium, lower, terralith});
  const auto reply = candidates();
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(names_of(reply), (std::vector<std::string>{"Terralith", "biomes o plenty", "sodium-0.5.jar"}));
  const nlohmann::json body = reply.json();
  const auto& list = body.at("candidates");
  EXPECT_EQ(list.at(0).at("iconUrl"), "https://cdn.example/t.png");
  EXPECT_EQ(list.at(0).at("icon_url"), "https://cdn.example/t.png");
  EXPECT_EQ(list.at(0).at("slug"), "terralith");
  EXPECT_EQ(list.at(2).at("enabled"), false);
  EXPECT_EQ(list.at(2).at("is_likely_terrain"), false);
  // The file on disk ends in .disabled, but the reply gives the name without it and reports the
  // state in the enabled field.
  EXPECT_EQ(list.at(2).at("file_name"), "sodium-0.5.jar");
}

}  // namespace
}  // namespace dravik::tests
