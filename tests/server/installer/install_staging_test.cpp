// The folder an installer runs in: beside the server folder, fresh for each
// install, gone afterwards, and what a killed install left is cleared.
#include "server/installer/install_staging.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "server/installer/staged_output.hpp"

#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/tree_snapshot.hpp"

namespace dravik::server::installer {
namespace {

namespace fs = std::filesystem;

TEST(InstallStagingTest, AFreshEmptyFolderBesideTheServerFolderThatGoesWithTheObject) {
  tests::TempDir dir;
  dir.write("instance/server/server.properties", "motd=x\n");
  fs::path made;
  {
    auto staging = InstallStaging::create(dir / "instance/server");
    ASSERT_TRUE(staging) << staging.error();
    made = staging->path();
    EXPECT_EQ(made.parent_path(), dir / "instance");
    EXPECT_TRUE(made.filename().string().starts_with(".server.installing-")) << made;
    EXPECT_TRUE(fs::is_empty(made));
    EXPECT_GE(staging->fd(), 0);
    dir.write((made.lexically_relative(dir.path()) / "libraries/a.jar").string(), "left by a failed run");
    auto moved = std::move(*staging);
    EXPECT_EQ(moved.path(), made);
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(tests::read_file(dir / "instance/server/server.properties"), "motd=x\n");
}

TEST(InstallStagingTest, WhatAKilledInstallLeftIsClearedWithoutFollowingItsLinks) {
  tests::TempDir dir;
  dir.write("outside/config.json", "the panel's configuration");
  dir.write("instance/.server.installing-AbC123/run.sh", "half");
  fs::create_directory_symlink("../../outside", dir / "instance/.server.installing-AbC123/libraries");
  dir.write("instance/.other.installing-XyZ789/run.sh", "another folder's install");
  dir.write("instance/.server.installing-notours/keep", "not a staging folder's name");
  fs::create_directories(dir / "instance/server");
  const auto outside = tests::snapshot_tree(dir / "outside");
  auto staging = InstallStaging::create(dir / "instance/server");
  ASSERT_TRUE(staging) << staging.error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "instance/.server.installing-AbC123")));
  EXPECT_TRUE(fs::exists(dir / "instance/.other.installing-XyZ789/run.sh"));
  EXPECT_TRUE(fs::exists(dir / "instance/.server.installing-notours/keep"));
  EXPECT_EQ(tests::snapshot_tree(dir / "outside"), outside);
}

// A folder on another file system than the system's temporary folder, removed afterwards.
struct OtherDevice {
  fs::path path;
  OtherDevice() {
    std::string pattern = "/dev/shm/dravik-staging-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~OtherDevice() {
    std::error_code error;
    if (!path.empty()) fs::remove_all(path, error);
  }
};

bool same_device(const fs::path& a, const fs::path& b) {
  struct stat left {};
  struct stat right {};
  return ::stat(a.c_str(), &left) == 0 && ::stat(b.c_str(), &right) == 0 && left.st_dev == right.st_dev;
}

// Beside a server folder on a disk of its own, the output could only be
// copied in: the folder goes inside it then, and the move stays a rename.
TEST(InstallStagingTest, AServerFolderOnAnotherFileSystemInstallsFromInside) {
  tests::TempDir dir;
  const OtherDevice other;
  if (other.path.empty() || same_device(other.path, dir.path())) GTEST_SKIP() << "no second file system at /dev/shm";
  fs::create_directories(dir / "instance");
  fs::create_directory_symlink(other.path, dir / "instance/server");
  fs::create_directories(other.path / ".dravik-install-Lft0v3");
  auto staging = InstallStaging::create(dir / "instance/server");
  ASSERT_TRUE(staging) << staging.error();
  EXPECT_EQ(staging->path().parent_path(), dir / "instance/server");
  EXPECT_TRUE(staging->path().filename().string().starts_with(".dravik-install-"));
  EXPECT_FALSE(fs::exists(other.path / ".dravik-install-Lft0v3")) << "a killed install's folder is cleared";
  dir.write((staging->path().lexically_relative(dir.path()) / "libraries/a.jar").string(), "jar");
  auto moved = move_staged_output(staging->fd(), dir / "instance/server", {});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(tests::read_file(other.path / "libraries/a.jar"), "jar");
}

}  // namespace
}  // namespace dravik::server::installer
