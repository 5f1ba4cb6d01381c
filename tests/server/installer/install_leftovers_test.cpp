// What installs killed midway left: their own folders go, with whatever is
// in them, never following a link; anything else of a like name stays.
#include "server/installer/install_leftovers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/tree_snapshot.hpp"

namespace dravik::server::installer {
namespace {

namespace fs = std::filesystem;

TEST(InstallLeftoversTest, AKilledInstallsFoldersGoWithoutFollowingTheirLinks) {
  tests::TempDir dir;
  dir.write("outside/config.json", "the panel's configuration");
  // Beside the server folder, where installs run now.
  dir.write("instance/.server.installing-AbC123/run.sh", "half");
  fs::create_directory_symlink("../../outside", dir / "instance/.server.installing-AbC123/libraries");
  // Inside it, where an earlier panel ran them on a server folder of its own mount.
  dir.write("instance/server/.dravik-install-Lft0v3/libraries/a.jar", "half");
  fs::create_directory_symlink("../../../outside", dir / "instance/server/.dravik-install-Lft0v3/world");
  dir.write("instance/server/server.properties", "motd=x\n");
  const auto outside = tests::snapshot_tree(dir / "outside");

  // Entries of like names that are not a killed install's folder: links
  // leading out, a file, other folders' and names mkdtemp never gives, and
  // a folder of the install's name inside the game's folder.
  for (const char* link : {"instance/.server.installing-LnK123", "instance/server/.dravik-install-LnK456"}) {
    fs::create_directory_symlink(dir / "outside", dir / link);
  }
  dir.write("instance/.server.installing-FiL123", "a file, not a folder");
  for (const char* kept : {"instance/.other.installing-XyZ789", "instance/.server.installing-notours",
                           "instance/.server.installing-Ab_123", "instance/server/.dravik-install-x",
                           "instance/server/.server.installing-AbC123"}) {
    dir.write(std::string(kept) + "/keep", "not a leftover");
  }
  const auto before = tests::snapshot_tree(dir / "instance");

  remove_install_leftovers(dir / "instance/server");

  auto expected = before;
  std::erase_if(expected, [](const auto& entry) {
    return entry.first.starts_with(".server.installing-AbC123") ||
           entry.first.starts_with("server/.dravik-install-Lft0v3");
  });
  EXPECT_EQ(tests::snapshot_tree(dir / "instance"), expected);
  EXPECT_EQ(tests::snapshot_tree(dir / "outside"), outside);
}

// A folder of that name another user owns was never the panel's (the game
// may run as another user and make one in its folder).
TEST(InstallLeftoversTest, AFolderOfAnotherOwnerStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
  tests::TempDir dir;
  dir.write("instance/server/.dravik-install-Oth3r1/keep", "the game's");
  dir.write("instance/.server.installing-Oth3r2/keep", "someone else's");
  for (const char* name : {"instance/server/.dravik-install-Oth3r1", "instance/.server.installing-Oth3r2"}) {
    ASSERT_EQ(::chown((dir / name).c_str(), 65534, 65534), 0) << name;
  }
  const auto before = tests::snapshot_tree(dir / "instance");
  remove_install_leftovers(dir / "instance/server");
  EXPECT_EQ(tests::snapshot_tree(dir / "instance"), before);
}

}  // namespace
}  // namespace dravik::server::installer
