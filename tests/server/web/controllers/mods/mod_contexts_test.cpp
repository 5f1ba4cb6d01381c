// The contexts the mod and pack routes work on, asked directly of a started
// application: which folder, which store, which CurseForge key.
#include "server/web/controllers/mods/mod_contexts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/server/web/controllers/mods/mods_app_fixture.hpp"

namespace dravik::tests {
namespace {

namespace mods = server::web::controllers::mods;
using ::testing::ElementsAre;

// Checks which folders, manifest store and CurseForge key the context builders hand out, by
// calling them on the state of a started application instead of sending requests. SetUp registers
// alpha and bravo before the start, and the tests set lookups by id against lookups by Host value,
// which go to alpha when there is no Host. A second fixture starts with no instances, so the same
// Host lookups must give the legacy server's folder and store. The remaining tests read the
// enforced resource packs out of a manifest and turn service errors into HTTP statuses.
class ModContextsTest : public ModsAppFixture {
 protected:
  void SetUp() override {
    add_instance("alpha", "Alpha", 30001, 31001);
    add_instance("bravo", "Bravo", 30002, 31002);
    start_signed_in();
  }
};

TEST_F(ModContextsTest, ByIdReadsTheKeyAfreshTheRequestFormKeepsTheStartUpKey) {
  const std::string start_up_key = state_.curseforge_api_key;
  ASSERT_TRUE(state_.config->update_server_config([](auto& config) { config.curseforge_api_key = " fresh-key "; }));

  auto by_id = mods::mods_context_for_instance(state_, "bravo");
  ASSERT_TRUE(by_id) << by_id.error().message();
  EXPECT_EQ(by_id->mods_dir, instance_dir("bravo") / "mods");
  // The key was saved with a blank on either side, and the blanks must be gone by the time a by-id
  // context carries it.
  EXPECT_EQ(by_id->curseforge_api_key, "fresh-key");
  ASSERT_TRUE(by_id->curseforge);
  EXPECT_TRUE(by_id->curseforge->has_key());
  auto packs = mods::packs_context_for_instance(state_, "bravo");
  ASSERT_TRUE(packs);
  EXPECT_EQ(packs->curseforge_api_key, "fresh-key");
  EXPECT_EQ(packs->resourcepacks_dir, instance_dir("bravo") / "resourcepacks");

  const auto by_host = mods::mods_context_from_host(state_, "x:31002");
  EXPECT_EQ(by_host.mods_dir, instance_dir("bravo") / "mods");
  EXPECT_EQ(by_host.curseforge_api_key, start_up_key);
  // Comparing the client as well as the key shows that the Host form hands out the one already
  // held in state_ and does not build another.
  EXPECT_EQ(by_host.curseforge, state_.curseforge);
}

TEST_F(ModContextsTest, UnknownIdsAreRegistryErrors) {
  EXPECT_EQ(mods::mods_context_for_instance(state_, "nosuch").error().message(), "Instance not found: nosuch");
  EXPECT_EQ(mods::packs_context_for_instance(state_, "nosuch").error().status(), 404u);
  // An id shaped like a relative path is refused too, although alpha itself exists.
  EXPECT_FALSE(mods::bom_context_for_instance(state_, "../alpha"));
}

TEST_F(ModContextsTest, RequestFormFallsBackToTheActiveInstance) {
  EXPECT_EQ(mods::mods_context_from_host(state_, std::nullopt).mods_dir, instance_dir("alpha") / "mods");
  EXPECT_EQ(mods::active_packs_context(state_).shaderpacks_dir, instance_dir("alpha") / "shaderpacks");
  EXPECT_EQ(mods::resolve_active_instance(state_, "x:30002")->path(), instance_dir("bravo") / "bom.json");
  EXPECT_EQ(mods::active_instance_dir(state_, std::nullopt), instance_dir("alpha"));
}

class LegacyContextsTest : public ModsAppFixture {
 protected:
  void SetUp() override { start_signed_in(); }
};

TEST_F(LegacyContextsTest, WithoutInstancesTheRequestFormIsTheLegacyServer) {
  EXPECT_EQ(mods::mods_context_from_host(state_, "x:31002").mods_dir, state_.legacy_mods.mods_dir);
  EXPECT_EQ(mods::active_mods_context(state_).store, state_.bom);
  EXPECT_EQ(mods::resolve_active_instance(state_, std::nullopt), state_.bom);
  EXPECT_EQ(mods::active_instance_dir(state_, "x"), std::nullopt);
}

TEST_F(ModContextsTest, ServerResourcePacksInManifestOrder) {
  auto store = mods::bom_context_for_instance(state_, "alpha");
  ASSERT_TRUE(store);
  // The outer result says the manifest could be read, the inner optional whether it has an
  // enforced pack. A manifest without one is therefore a success holding nullopt, not an error.
  EXPECT_EQ(mods::first_server_resource_pack(**store).value(), std::nullopt);
  ASSERT_TRUE((*store)->update([](core::export_::BillOfMaterials& bom) {
    // One pack that is not enforced comes first and two enforced ones follow, so taking simply the
    // first entry would give plain.zip.
    for (const auto& [name, enforced] : {std::pair{"plain.zip", false}, {"first.zip", true}, {"second.zip", true}}) {
      core::export_::PackEntry pack;
      pack.filename = name;
      pack.server_enforced = enforced;
      bom.resourcepacks.push_back(pack);
    }
    // The shader is enforced as well, to show that the flag counts in the resource pack list
    // alone.
    core::export_::PackEntry shader;
    shader.filename = "shader.zip";
    shader.server_enforced = true;
    bom.shaderpacks.push_back(shader);
    return true;
  }));
  const auto enforced = mods::server_resource_packs(**store);
  ASSERT_TRUE(enforced);
  std::vector<std::string> names;
  for (const auto& pack : *enforced) names.push_back(pack.filename);
  EXPECT_THAT(names, ElementsAre("first.zip", "second.zip"));
  EXPECT_EQ(mods::first_server_resource_pack(**store).value()->filename, "first.zip");
}

TEST(ModServiceErrorReply, KindsBecomeStatuses) {
  using server::services::ModServiceError;
  EXPECT_EQ(mods::mod_service_error_reply(ModServiceError::bad_request("b")).status(), 400u);
  EXPECT_EQ(mods::mod_service_error_reply(ModServiceError::io(std::string("i"))).status(), 500u);
  EXPECT_EQ(mods::mod_service_error_reply(ModServiceError::upstream("u")).status(), 502u);
  // Comparing whole errors checks that the message c is kept along with the status.
  EXPECT_EQ(mods::mod_service_error_reply(ModServiceError::conflict("c")), server::web::routing::ApiError::conflict("c"));
}

}  // namespace
}  // namespace dravik::tests
