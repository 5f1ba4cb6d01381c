/*
 * Checks that an instance without a manifest gets a default one built from its registry record.
 * The fixture creates a real instance, and the tests then ask for its store or its default
 * provider. The provider reads the registry on each call, so it follows a rename and fails once
 * the instance or the registry is gone.
 */
#include "server/services/manifest/instance_bom_store.hpp"

#include <gtest/gtest.h>

#include "server/instance/instance_creation.hpp"
#include "server/services/manifest/bom_title.hpp"
#include "tests/server/instance/registry_fixture.hpp"
#include "tests/server/services/manifest/bom_test_support.hpp"

namespace dravik::server::services::testing {
namespace {

class InstanceBomStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = fixture_.open();
    // The default manifest is expected to repeat this name, game version and loader.
    auto created = instance::create_instance(*manager_, {"Survival", "1.21.1", "fabric", "0.16.9", std::nullopt, false});
    ASSERT_TRUE(created) << created.error().message;
    id_ = created->id;
  }

  tests::RegistryFixture fixture_;
  std::shared_ptr<instance::InstanceManager> manager_;
  BomStoreRegistry stores_{test_signing_key(), nullptr};
  std::string id_;
};

TEST_F(InstanceBomStoreTest, AnInstanceWithoutManifestReadsItsOwnDefaultThroughTheSharedStore) {
  const auto store = instance_bom_store(stores_, *manager_, id_);
  // The same pointer must come back for the path, so both ways of asking share one store.
  EXPECT_EQ(store, stores_.store_for(instance_bom_path(manager_->instances_dir() / id_)));
  const auto bom = store->current();
  ASSERT_TRUE(bom) << bom.error();
  EXPECT_EQ(bom->server_title, "Survival");
  EXPECT_EQ(bom->minecraft_version, "1.21.1");
  ASSERT_TRUE(bom->mod_loader);
  EXPECT_EQ(bom->mod_loader->type, "fabric");
}

TEST_F(InstanceBomStoreTest, TheDefaultFollowsTheRegistryAndEndsWithIt) {
  // Made before the rename on purpose: a provider that copied the config here would still answer
  // "Survival".
  auto provider = instance_default_bom_provider(manager_, id_);
  ASSERT_TRUE(manager_->modify_instance(id_, [](core::model::InstanceConfig& config)
                                                 -> std::expected<void, core::model::InstanceError> {
    config.name = "Renamed";
    return {};
  }));
  ASSERT_TRUE(provider());
  EXPECT_EQ(provider()->server_title, "Renamed");
  // An unknown id shows up when the provider is called, not when it is made.
  EXPECT_FALSE(instance_default_bom_provider(manager_, "no-such-instance")());
  manager_.reset();
  EXPECT_FALSE(provider()) << "a provider must not keep the registry alive";
}

}  // namespace
}  // namespace dravik::server::services::testing
