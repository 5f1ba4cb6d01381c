// The folder an installer runs in: beside the server folder, whatever mount
// that is, fresh for each install, gone afterwards (what a killed install
// left is install_leftovers_test's).
#include "server/installer/install_staging.hpp"

#include <gtest/gtest.h>

#include "core/model/install_staging_name.hpp"
#include "server/installer/staged_output.hpp"

#include "tests/fixtures/other_file_system.hpp"
#include "tests/fixtures/private_mounts.hpp"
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
    // The name backups, clones and the start-up sweep know it by.
    EXPECT_TRUE(core::model::is_instance_install_staging_name(made.filename().string())) << made;
    EXPECT_TRUE(fs::is_empty(made));
    EXPECT_GE(staging->fd(), 0);
    dir.write((made.lexically_relative(dir.path()) / "libraries/a.jar").string(), "left by a failed run");
    auto moved = std::move(*staging);
    EXPECT_EQ(moved.path(), made);
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(tests::read_file(dir / "instance/server/server.properties"), "motd=x\n");
}

// A server folder on another file system (here a link to one) is installed
// from beside it too, never from a folder inside it the game could swap for
// a link: the output is copied in, files keeping their permission bits, and
// no temporary copy is left.
TEST(InstallStagingTest, AServerFolderOnAnotherFileSystemInstallsFromBesideIt) {
  tests::TempDir dir;
  const tests::OtherFileSystemFolder other;
  if (other.path().empty()) GTEST_SKIP() << "no second file system at /dev/shm";
  fs::create_directories(dir / "instance");
  fs::create_directory_symlink(other.path(), dir / "instance/server");
  auto staging = InstallStaging::create(dir / "instance/server");
  ASSERT_TRUE(staging) << staging.error();
  EXPECT_EQ(staging->path().parent_path(), dir / "instance");
  dir.write((staging->path().lexically_relative(dir.path()) / "libraries/a.jar").string(), "jar");
  dir.write((staging->path().lexically_relative(dir.path()) / "run.sh").string(), "#!/bin/sh\n");
  fs::permissions(staging->path() / "run.sh", fs::perms(0750));
  auto moved = move_staged_output(staging->fd(), dir / "instance/server", {});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(tests::snapshot_tree(other.path()),
            (std::map<std::string, std::string>{{"libraries", "<dir>"}, {"libraries/a.jar", "jar"},
                                                {"run.sh", "#!/bin/sh\n"}}));
  EXPECT_EQ(fs::status(other.path() / "run.sh").permissions(), fs::perms(0750));
}

// A server folder that is a mount of its own, on the same file system (a
// bind mount) or another (a tmpfs): rename refuses to cross either, so the
// output arrives by copy, from the folder beside it.
TEST(InstallStagingTest, AMountedServerFolderInstallsFromBesideIt) {
  DRAVIK_RUN_IN_PRIVATE_MOUNTS();
  using Mount = std::expected<tests::ScopedMount, std::string> (*)(const fs::path&);
  const std::vector<std::pair<std::string, Mount>> mounts = {{"a bind mount", &tests::ScopedMount::bind_onto_itself},
                                                             {"a tmpfs", &tests::ScopedMount::tmpfs_over}};
  for (const auto& [shown, mount] : mounts) {
    SCOPED_TRACE(shown);
    tests::TempDir dir;
    fs::create_directories(dir / "instance/server");
    auto mounted = mount(dir / "instance/server");
    ASSERT_TRUE(mounted) << mounted.error();
    dir.write("instance/server/libraries/kept.jar", "an operator's library");
    auto staging = InstallStaging::create(dir / "instance/server");
    ASSERT_TRUE(staging) << staging.error();
    EXPECT_EQ(staging->path().parent_path(), dir / "instance");
    dir.write((staging->path().lexically_relative(dir.path()) / "libraries/net/forge/unix_args.txt").string(), "args");
    dir.write((staging->path().lexically_relative(dir.path()) / "run.sh").string(), "#!/bin/sh\n");
    auto moved = move_staged_output(staging->fd(), dir / "instance/server", {});
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(tests::snapshot_tree(dir / "instance/server"),
              (std::map<std::string, std::string>{{"libraries", "<dir>"},
                                                  {"libraries/kept.jar", "an operator's library"},
                                                  {"libraries/net", "<dir>"},
                                                  {"libraries/net/forge", "<dir>"},
                                                  {"libraries/net/forge/unix_args.txt", "args"},
                                                  {"run.sh", "#!/bin/sh\n"}}));
  }
}

}  // namespace
}  // namespace dravik::server::installer
