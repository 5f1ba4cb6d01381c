/*
 * Exercises update_bom_title against a manifest on disk: a rename must reach both the signed file
 * and the store the registry hands out, an instance with no manifest must stay without one, and a
 * save that fails must show up in the log alone.
 */
#include "server/services/manifest/bom_title.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/server/log_capture.hpp"
#include "tests/server/services/manifest/bom_test_support.hpp"

namespace dravik::server::services::testing {
namespace {

using ::testing::HasSubstr;
using BomTitleTest = BomStoreFixture;

TEST_F(BomTitleTest, RenameSetsTheTitleKeepsTheRestAndSignsAgain) {
  auto bom = manifest("1.21.1");
  bom.mods.push_back(mod("a.jar"));
  bom.server_title = "Old";
  seed(bom);
  update_bom_title(registry(), temp_.path(), "New name");
  const auto saved = on_disk();
  EXPECT_EQ(saved.server_title, "New name");
  EXPECT_EQ(saved.mods.size(), 1u);
  EXPECT_EQ(saved.minecraft_version, "1.21.1");
  EXPECT_TRUE(has_valid_signature(file()));
  EXPECT_EQ(store()->current()->server_title, "New name");
}

TEST_F(BomTitleTest, AnInstanceWithoutManifestIsLeftAlone) {
  update_bom_title(registry(), temp_.path(), "New name");
  EXPECT_FALSE(fs::exists(bom_path()));
  // No store may be registered either, so renaming an instance without a manifest leaves no entry
  // behind.
  EXPECT_EQ(registry().size(), 0u);
}

TEST_F(BomTitleTest, AFailedSaveIsOnlyLogged) {
  auto bom = manifest("1.21.1");
  bom.server_title = "Old";
  seed(bom);
  *writes_fail_ = true;
  tests::LogCapture log;
  update_bom_title(registry(), temp_.path(), "New name");
  // The message names the instance by the new title, although the file keeps "Old".
  EXPECT_THAT(log.lines(), HasSubstr("Could not update BOM title for instance 'New name': Could not write "));
  EXPECT_EQ(on_disk().server_title, "Old");
}

}  // namespace
}  // namespace dravik::server::services::testing
