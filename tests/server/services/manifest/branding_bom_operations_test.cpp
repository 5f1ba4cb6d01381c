/*
 * Checks how the icon and the banner share one branding record inside the manifest. The set
 * functions go through a store, so their tests read the result back from disk and look at the
 * signature or the error kind. The clear functions work on a BillOfMaterials in memory and are
 * driven by a table without any store. Both halves compare whole records, so a change that leaks
 * into the other image's members is caught.
 */
#include "server/services/manifest/branding_bom_operations.hpp"

#include <gtest/gtest.h>

#include "tests/server/services/manifest/bom_test_support.hpp"

namespace dravik::server::services::testing {
namespace {

using core::export_::ServerBranding;
using BrandingOperationsTest = BomStoreFixture;

// Takes every member at once so that an expected record fits in one expression; nullopt stands for
// a member that must be absent, not empty.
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

  // This second icon call meets a complete record: only the icon pair may change, to 3333 and
  // /icon2, while the banner's members, including the animated flag, stay as saved.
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
  // Read the manifest once while writes still work, so that the failure below comes from saving
  // the icon and not from obtaining a manifest.
  ASSERT_TRUE(store()->current());
  *writes_fail_ = true;
  auto saved = set_branding_icon(*store(), "1111", "/icon");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, BomOperationError::Kind::io);
  // After the failed save the store must not show an icon that never reached the disk.
  EXPECT_FALSE(store()->current()->branding);
}

// What decides is the other image's sha1, not its url. Clearing the icon where the banner has url
// /b but no sha1 drops the whole record, while a banner with sha1 2 keeps the record and its
// banner members.
TEST(BrandingClearTest, ARecordStaysOnlyWhileTheOtherImageIsKnown) {
  using Clear = bool (*)(BillOfMaterials&);
  // The changed column is the return value, false only when there was no record to begin with.
  // Clearing a banner also resets its animated flag: from icon 1 and animated banner 2, icon 1
  // with false remains.
  const struct {
    const char* label;
    Clear clear;
    std::optional<ServerBranding> before;
    std::optional<ServerBranding> after;
    bool changed;
  } cases[] = {
      {"icon alone", clear_branding_icon, branding("1", "/i", std::nullopt, std::nullopt, false), std::nullopt, true},
      {"icon beside a banner", clear_branding_icon, branding("1", "/i", "2", "/b", true),
       branding(std::nullopt, std::nullopt, "2", "/b", true), true},
      {"icon with a banner url but no banner sha1", clear_branding_icon,
       branding("1", "/i", std::nullopt, "/b", true), std::nullopt, true},
      {"icon without a record", clear_branding_icon, std::nullopt, std::nullopt, false},
      {"banner alone", clear_branding_banner, branding(std::nullopt, std::nullopt, "2", "/b", true), std::nullopt,
       true},
      {"banner beside an icon", clear_branding_banner, branding("1", "/i", "2", "/b", true),
       branding("1", "/i", std::nullopt, std::nullopt, false), true},
      {"banner without a record", clear_branding_banner, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    BillOfMaterials bom;
    bom.branding = c.before;
    EXPECT_EQ(c.clear(bom), c.changed) << c.label;
    EXPECT_EQ(bom.branding, c.after) << c.label;
  }
}

}  // namespace
}  // namespace dravik::server::services::testing
