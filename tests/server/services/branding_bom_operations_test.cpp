/*
 * Checks that setting a server's icon or banner updates the branding record in its signed BOM on
 * disk. The operations go through the fixture's store, and the tests then read the saved file back
 * instead of relying on the returned result. Icon and banner share one record, so each operation
 * has to keep the other's members.
 */
#include "server/services/branding_bom_operations.hpp"

#include <gtest/gtest.h>

#include "tests/server/services/bom_test_support.hpp"

namespace dravik::server::services::testing {
namespace {

using core::export_::ServerBranding;
using BrandingOperationsTest = BomStoreFixture;

// Whole records are compared, so a member changed by mistake fails the test too.
ServerBranding branding(std::optional<std::string> icon_sha1, std::optional<std::string> icon_url,
                        std::optional<std::string> banner_sha1, std::optional<std::string> banner_url, bool animated) {
  ServerBranding b;
  b.icon_sha1 = std::move(icon_sha1);
  b.icon_url = std::move(icon_url);
  b.banner_sha1 = std::move(banner_sha1);
  b.banner_url = std::move(banner_url);
  b.banner_is_animated = animated;
  return b;
}

TEST_F(BrandingOperationsTest, IconAndBannerEachReplaceOnlyTheirOwnMembers) {
  ASSERT_TRUE(set_branding_icon(*store(), "1111", "/icon"));
  EXPECT_EQ(on_disk().branding, branding("1111", "/icon", std::nullopt, std::nullopt, false));
  EXPECT_TRUE(has_valid_signature(file()));

  ASSERT_TRUE(set_branding_banner(*store(), "2222", "/banner", true));
  const auto both = branding("1111", "/icon", "2222", "/banner", true);
  EXPECT_EQ(on_disk().branding, both);

  // The second icon comes after an animated banner, so this also shows that banner_is_animated
  // survives an icon change.
  ASSERT_TRUE(set_branding_icon(*store(), "3333", "/icon2"));
  auto expected = both;
  expected.icon_sha1 = "3333";
  expected.icon_url = "/icon2";
  EXPECT_EQ(on_disk().branding, expected);
  EXPECT_TRUE(has_valid_signature(file()));
}

TEST_F(BrandingOperationsTest, ABannerFirstMakesARecordWithoutIcon) {
  ASSERT_TRUE(set_branding_banner(*store(), "2222", "/banner", false));
  EXPECT_EQ(on_disk().branding, branding(std::nullopt, std::nullopt, "2222", "/banner", false));
}

TEST_F(BrandingOperationsTest, AFailedSaveIsAnIoError) {
  // The store must be readable before writes start to fail, so that the error below can come only
  // from the save.
  ASSERT_TRUE(store()->current());
  *writes_fail_ = true;
  auto saved = set_branding_icon(*store(), "1111", "/icon");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, BomOperationError::Kind::io);
  // A failed save must not leave the new icon in the store's current state, or memory and disk
  // would disagree.
  EXPECT_FALSE(store()->current()->branding);
}

}  // namespace
}  // namespace dravik::server::services::testing
