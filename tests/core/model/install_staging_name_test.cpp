// The names installs give the folders they run in, which backups, clones and
// the start-up sweep go by.
#include "core/model/install_staging_name.hpp"

#include <gtest/gtest.h>

namespace dravik::core::model {
namespace {

TEST(InstallStagingNameTest, OnlyThePrefixAndSixLettersOrDigitsAreAnInstallsFolder) {
  struct Case {
    std::string_view name;
    bool instance;  // an instance's install folder
    bool legacy;    // one an earlier panel made inside a server folder
  } cases[] = {
      {".server.installing-AbC123", true, false},
      {".server.installing-000000", true, false},
      {".server.installing-AbC12", false, false},
      {".server.installing-AbC1234", false, false},
      {".server.installing-Ab_123", false, false},
      {".server.installing-Ab.123", false, false},
      {".server.installing-", false, false},
      {"server.installing-AbC123", false, false},
      {".other.installing-AbC123", false, false},
      {".server.installing-AbC123/x", false, false},
      {".dravik-install-Lft0v3", false, true},
      {".dravik-install-Lft0v", false, false},
      {".dravik-install-Lft0v3x", false, false},
      {"dravik-install-Lft0v3", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_instance_install_staging_name(c.name), c.instance);
    EXPECT_EQ(is_legacy_install_staging_name(c.name), c.legacy);
  }
  EXPECT_EQ(install_staging_prefix("server"), ".server.installing-");
  EXPECT_TRUE(is_install_staging_name(".abc123.installing-Zz9Zz9", "abc123"));
  EXPECT_FALSE(is_install_staging_name(".abc123.installing-Zz9Zz9", "server"));
  EXPECT_FALSE(is_install_staging_name("..installing-Zz9Zz9", ""));
}

}  // namespace
}  // namespace dravik::core::model
