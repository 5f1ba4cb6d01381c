// A file of an installer's output copied into a server folder on another
// mount, where the game may have taken the name meanwhile.
#include "server/installer/staged_copy.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "core/fs/confined_path.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/tree_snapshot.hpp"

namespace dravik::server::installer {
namespace {

namespace fs = std::filesystem;

// O_DIRECTORY makes the open fail on anything but a folder. The copy works from these descriptors
// and a file name, not from full paths.
core::fs::OwnedFd open_folder(const fs::path& path) {
  return core::fs::OwnedFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

TEST(StagedCopyTest, ANameTakenMeanwhileIsNeitherReplacedNorWrittenThroughAndNoCopyIsLeft) {
  tests::TempDir dir;
  dir.write("staging/run.sh", "#!/bin/sh\n");
  dir.write("outside/config.json", "the panel's configuration");
  fs::create_directories(dir / "server");
  // The link's target is read from the link's own folder, so it leads to outside/config.json, a
  // file that exists and would be changed by a write through the link.
  fs::create_symlink("../outside/config.json", dir / "server/run.sh");
  const auto staging = open_folder(dir / "staging");
  const auto server = open_folder(dir / "server");
  auto copied = copy_staged_file(staging.get(), server.get(), "run.sh");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), EEXIST);
  // The snapshot lists a link by its target. One entry therefore shows both that the link was left
  // as it was and that no partial copy stayed beside it.
  EXPECT_EQ(tests::snapshot_tree(dir / "server"),
            (std::map<std::string, std::string>{{"run.sh", "-> ../outside/config.json"}}));
  EXPECT_EQ(tests::read_file(dir / "outside/config.json"), "the panel's configuration");
}

TEST(StagedCopyTest, TheCopyTakesTheNameWithTheBitsAndLeavesTheSource) {
  tests::TempDir dir;
  dir.write("staging/run.sh", "#!/bin/sh\n");
  // 0751 is not a mode that new files usually get, so finding it on the copy shows that the bits
  // were carried over.
  fs::permissions(dir / "staging/run.sh", fs::perms(0751));
  fs::create_directories(dir / "server");
  const auto staging = open_folder(dir / "staging");
  const auto server = open_folder(dir / "server");
  auto copied = copy_staged_file(staging.get(), server.get(), "run.sh");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(tests::snapshot_tree(dir / "server"), (std::map<std::string, std::string>{{"run.sh", "#!/bin/sh\n"}}));
  // symlink_status does not follow links, so the bits are those of the entry itself.
  EXPECT_EQ(fs::symlink_status(dir / "server/run.sh").permissions(), fs::perms(0751));
  EXPECT_EQ(tests::read_file(dir / "staging/run.sh"), "#!/bin/sh\n");
}

}  // namespace
}  // namespace dravik::server::installer
