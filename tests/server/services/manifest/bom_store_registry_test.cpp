/*
 * Exercises the map from manifest paths to shared stores. Different spellings of a path lead to
 * one store, so callers who name the same manifest differently still share its state. A store
 * takes its default from the latest provider handed to the registry, and can be looked up by a
 * spelling already used or forgotten under another one. The fixture supplies a temporary folder
 * and a registry built on first use.
 */
#include "server/services/manifest/bom_store_registry.hpp"

#include <gtest/gtest.h>

#include "core/concurrency/worker_pool.hpp"

#include "tests/server/services/manifest/bom_test_support.hpp"

namespace dravik::server::services::testing {
namespace {

using BomStoreRegistryTest = BomStoreFixture;

BillOfMaterials titled(std::string title) {
  auto bom = default_instance_bom("1.20.1", std::nullopt, title);
  return bom;
}

TEST_F(BomStoreRegistryTest, EverySpellingOfAPathGetsTheSameStore) {
  fs::create_directories(temp_ / "inst");
  const auto store = registry().store_for(temp_ / "inst" / "bom.json");
  EXPECT_EQ(registry().store_for(temp_ / "inst" / "." / "bom.json"), store);
  // The folder "sub" does not exist, so the path has to be normalised without needing each part on
  // disk.
  EXPECT_EQ(registry().store_for(temp_ / "inst" / "sub" / ".." / "bom.json"), store);
  fs::create_directory_symlink(temp_ / "inst", temp_ / "link");
  EXPECT_EQ(registry().store_for(temp_ / "link" / "bom.json"), store);
  EXPECT_NE(registry().store_for(temp_ / "other" / "bom.json"), store);
  // Four spellings of one manifest and one path in another folder make two stores.
  EXPECT_EQ(registry().size(), 2u);
}

// A link at the manifest's own name is not resolved into the key: the
// store is the manifest's, which cannot be read, and the file the link
// leads to is neither moved aside nor written.
TEST_F(BomStoreRegistryTest, ALinkAtTheManifestsNameIsNotTheFileItLeadsTo) {
  temp_.write("outside/notes.txt", "the operator's notes");
  fs::create_directories(temp_ / "inst");
  fs::create_symlink(temp_ / "outside/notes.txt", temp_ / "inst/bom.json");
  const auto store = registry().store_for(temp_ / "inst/bom.json", [] { return instance_default(); });
  EXPECT_EQ(store->path(), fs::canonical(temp_ / "inst") / "bom.json");
  // Reading falls back to the provider's default in memory, while the update below is refused.
  EXPECT_EQ(store->current()->server_title, "Survival");
  const auto changed = store->update([](BillOfMaterials& bom) {
    bom.server_title = "Changed";
    return true;
  });
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "Could not read the client manifest (bom.json): it is a symbolic link");
  EXPECT_EQ(tests::read_file(temp_ / "outside/notes.txt"), "the operator's notes");
  // A single entry left in the folder shows that no set-aside copy was made beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp_ / "outside"), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_symlink(temp_ / "inst/bom.json"));
}

TEST_F(BomStoreRegistryTest, TheLatestProviderGivenIsTheDefault) {
  registry().store_for(bom_path(), [] { return titled("first"); });
  registry().store_for(bom_path(), [] { return titled("second"); });
  const auto store = registry().store_for(bom_path());  // no provider: keeps "second"
  // Nothing is loaded until this call, so the default is chosen after both providers were given
  // and "first" never reaches the disk.
  EXPECT_EQ(store->current()->server_title, "second");
  EXPECT_EQ(on_disk().server_title, "second");
}

TEST_F(BomStoreRegistryTest, StoresHandOutThePoolWhileItsOwnerKeepsIt) {
  auto pool = std::make_shared<core::concurrency::WorkerPool>(1, 1);
  BomStoreRegistry stores(test_signing_key(), pool, options_);
  const auto store = stores.store_for(bom_path());
  EXPECT_EQ(store->worker_pool(), pool);
  // This drops the last owning reference: were the registry or store to own the pool too, the next
  // call would still return it.
  pool.reset();
  EXPECT_EQ(store->worker_pool(), nullptr);
}

TEST_F(BomStoreRegistryTest, ForgettingAPathDropsItsStore) {
  const auto store = registry().store_for(bom_path());
  registry().forget(temp_ / "." / "bom.json");
  EXPECT_EQ(registry().size(), 0u);
  // The old pointer is still held here, so a new store cannot reuse its address and the comparison
  // is meaningful.
  EXPECT_NE(registry().store_for(bom_path()), store);
}

// Unlike store_for, find does not work out which file an unfamiliar spelling means; it answers
// from the spellings store_for has recorded, and makes no store.
TEST_F(BomStoreRegistryTest, FindGivesOnlyAStoreAlreadyMadeUnderThatSpelling) {
  fs::create_directories(temp_ / "inst");
  const auto path = temp_ / "inst" / "bom.json";
  EXPECT_EQ(registry().find(path), nullptr);
  const auto store = registry().store_for(path);
  EXPECT_EQ(registry().find(path), store);
  // Another spelling is only known once it was used.
  EXPECT_EQ(registry().find(temp_ / "inst" / "." / "bom.json"), nullptr);
  registry().store_for(temp_ / "inst" / "." / "bom.json");
  EXPECT_EQ(registry().find(temp_ / "inst" / "." / "bom.json"), store);
  // Forgotten under any spelling: no spelling finds the old store.
  registry().forget(temp_ / "inst" / "sub" / ".." / "bom.json");
  EXPECT_EQ(registry().find(path), nullptr);
  EXPECT_EQ(registry().find(temp_ / "inst" / "." / "bom.json"), nullptr);
  const auto fresh = registry().store_for(path);
  EXPECT_NE(fresh, store);
  EXPECT_EQ(registry().find(path), fresh);
}

}  // namespace
}  // namespace dravik::server::services::testing
