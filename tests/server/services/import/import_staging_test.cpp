/*
 * Checks that draw_import_id gives fresh version 4 UUIDs and that is_import_id accepts only the
 * lower-case, hyphenated spelling, a check the drawn ids must pass as well.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "server/services/import/import_staging.hpp"

namespace dravik::server::services {
namespace {

TEST(ImportStaging, DrawnIdsAreFreshVersionFourUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto id = draw_import_id();
    ASSERT_TRUE(is_import_id(id)) << id;
    // Hyphens sit at 8, 13, 18 and 23, so index 14 opens the third group and index 19 the fourth.
    EXPECT_EQ(id[14], '4') << id;                                  // version
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // variant
    EXPECT_TRUE(seen.insert(id).second) << "drawn twice: " << id;
  }
}

TEST(ImportStaging, OnlyHyphenatedLowerCaseUuidsAreImportIds) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // Each refused UUID differs from the accepted one in a single respect, so a failure points at
  // the rule that broke.
  const Case cases[] = {
      {"1b4e28ba-2fa1-4d2b-883f-0016d3cca427", true},
      {"1B4E28BA-2FA1-4D2B-883F-0016D3CCA427", false},  // upper case
      {"1b4e28ba2fa14d2b883f0016d3cca427", false},      // no hyphens
      {"1b4e28ba-2fa1-4d2b-883f-0016d3cca42", false},   // short
      {"1b4e28ba-2fa1-4d2b-883f-0016d3cca4277", false}, // long
      {"1b4e28ba-2fa1-4d2b-883f-0016d3cca42g", false},  // not hex
      {"1b4e28ba-2fa1-4d2b-883f_0016d3cca427", false},  // wrong separator
      {"../../../../etc/passwd-aaaaaaaaaaaaa", false},
      {"", false},
      {".", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_import_id(c.text), c.accepted) << c.text;
}

}  // namespace
}  // namespace dravik::server::services
