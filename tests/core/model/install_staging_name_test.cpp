// The names installs give the folders they run in, which backups, clones and
// the start-up sweep go by.
#include "core/model/install_staging_name.hpp"

#include <gtest/gtest.h>

namespace dravik::core::model {
namespace {

TEST(InstallStagingNameTest, OnlyThePrefixAndSixLettersOrDigitsAreAnInstallsFolder) {
  struct Case {
    std::string_view name;
    bool instance;  // an instance's install folder, running or set aside
    bool set_aside;  // one set aside for removal
  } cases[] = {
      {".server.installing-AbC123", true, false},
      {".server.installing-000000", true, false},
      {".server.removing-AbC123", true, true},
      {".server.installing-AbC12", false, false},
      {".server.installing-AbC1234", false, false},
      {".server.installing-Ab_123", false, false},
      {".server.installing-Ab.123", false, false},
      {".server.installing-", false, false},
      {".server.removing-AbC1234", false, false},
      {".server.removing-", false, false},
      {"server.installing-AbC123", false, false},
      {".other.installing-AbC123", false, false},
      {".other.removing-AbC123", false, false},
      {".server.installing-AbC123/x", false, false},
      // An earlier panel's name for its install folders inside a server
      // folder: the game and the file manager write there, so such a name
      // is nobody's leftover.
      {".dravik-install-Lft0v3", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_instance_install_staging_name(c.name), c.instance);
    EXPECT_EQ(is_install_leftover_name(c.name, "server"), c.set_aside);
  }
  EXPECT_EQ(install_staging_prefix("server"), ".server.installing-");
  EXPECT_EQ(install_leftover_prefix("server"), ".server.removing-");
  EXPECT_TRUE(is_install_staging_name(".abc123.installing-Zz9Zz9", "abc123"));
  EXPECT_FALSE(is_install_staging_name(".abc123.installing-Zz9Zz9", "server"));
  EXPECT_FALSE(is_install_staging_name("..installing-Zz9Zz9", ""));
}

}  // namespace
}  // namespace dravik::core::model
