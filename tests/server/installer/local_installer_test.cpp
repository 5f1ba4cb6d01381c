/*
 * The tests cover an installer that takes its Java from environment variables and does not fetch a
 * server jar: it accepts one that is already in place and otherwise explains where to put it. The
 * environment comes in as a function given to the constructor, so each test decides which
 * variables exist.
 */
#include "server/installer/local_installer.hpp"

#include <gtest/gtest.h>

#include <map>

#include "tests/fixtures/fake_server_control.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::server::installer {
namespace {

TEST(JavaMajorTest, FollowsTheGameVersion) {
  // These boundaries belong to java_major_for alone: 1.17 gives 16 here, 1.18 gives 17, and 1.20.5
  // gives 21. Ids it cannot read in full, such as 24w14a or 1.20.x, give 21.
  const std::vector<std::pair<std::string, int>> cases = {
      {"1.8.9", 8},   {"1.16.5", 8},  {"1.17", 16},  {"1.17.1", 16}, {"1.18", 17},    {"1.20.4", 17},
      {"1.20.5", 21}, {"1.21.1", 21}, {"24w14a", 21}, {"", 21},      {"1.20.x", 21},
  };
  for (const auto& [version, major] : cases) EXPECT_EQ(java_major_for(version), major) << version;
}

TEST(LocalInstallerTest, JavaHomeVariablesInOrderThenPath) {
  tests::TempDir dir;
  tests::make_fake_java_home(dir / "tovrin", "17.0.9");
  tests::make_fake_java_home(dir / "java", "21.0.1");
  // The inner lambda holds its own copy of the map, because the installer keeps calling it after
  // this helper has returned.
  const auto installer_with = [](std::map<std::string, std::string> values) {
    return LocalServerInstaller([values](std::string_view name) -> std::optional<std::string> {
      auto found = values.find(std::string(name));
      if (found == values.end()) return std::nullopt;
      return found->second;
    });
  };
  EXPECT_EQ(installer_with({{"TOVRIN_JAVA_HOME", (dir / "tovrin").string()}, {"JAVA_HOME", (dir / "java").string()}})
                .find_java_executable(17),
            dir / "tovrin" / "bin" / "java");
  // A variable that names a folder without a Java does not end the search; the next variable is
  // tried.
  EXPECT_EQ(installer_with({{"TOVRIN_JAVA_HOME", (dir / "missing").string()}, {"JAVA_HOME", (dir / "java").string()}})
                .find_java_executable(17),
            dir / "java" / "bin" / "java");
  EXPECT_EQ(installer_with({}).find_java_executable(17), std::filesystem::path("java"));
}

TEST(LocalInstallerTest, StartsOnlyWhatIsAlreadyInPlace) {
  tests::TempDir dir;
  LocalServerInstaller installer([](std::string_view) { return std::nullopt; });
  const core::model::ModLoaderInfo vanilla{.type = "vanilla", .version = "", .loader_jar_url = std::nullopt};
  // The same call is made twice. Now the folder has no jar and the error must say where it
  // belongs; after the jar is written, identical arguments succeed.
  auto missing = installer.install_server(dir / "server", dir / "server/server.jar", dir / "cache", "1.20.1", vanilla);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("Place the server JAR there as server.jar"), std::string::npos);

  dir.write("server/server.jar", "jar");
  EXPECT_TRUE(installer.install_server(dir / "server", dir / "server/server.jar", dir / "cache", "1.20.1", vanilla));
}

}  // namespace
}  // namespace dravik::server::installer
