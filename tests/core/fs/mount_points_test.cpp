#include "core/fs/mount_points.hpp"

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs/confined_path.hpp"
#include "core/fs/temp_sweep.hpp"
#include "tests/fixtures/private_mounts.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/time_scale.hpp"
#include "tests/fixtures/tree_snapshot.hpp"

namespace dravik::core::fs {
namespace {

namespace stdfs = std::filesystem;
using Tree = std::map<std::string, std::string>;

// An operator's folder of five files, outside the tree a removal is given.
Tree write_operator_folder(const tests::TempDir& tmp) {
  Tree files;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    tmp.write("operator/" + name, "kept " + name);
    files[name] = "kept " + name;
  }
  return files;
}

// The ways a folder inside a tree can be another mount: the same file
// system bound there (same device number: only the system's mount mark
// tells it), or a file system of its own.
struct MountKind {
  const char* name;
  bool own_file_system;
};
constexpr MountKind kMountKinds[] = {{"a bind mount of the same file system", false},
                                     {"a tmpfs", true}};

std::expected<tests::ScopedMount, std::string> mount_operator_folder(const tests::TempDir& tmp, const MountKind& kind,
                                                                     const stdfs::path& at) {
  if (!kind.own_file_system) return tests::ScopedMount::bind(tmp / "operator", at);
  auto mounted = tests::ScopedMount::tmpfs_over(at);
  if (mounted) {
    for (const auto& entry : stdfs::directory_iterator(tmp / "operator")) stdfs::copy(entry.path(), at);
  }
  return mounted;
}

// A removal never empties what is mounted inside the tree: the mount point
// and the folders holding it stay, everything else goes, and the answer
// names what was left.
TEST(TreeRemovalMountsTest, AMountPointInsideIsLeftWholeWithTheFoldersHoldingIt) {
  DRAVIK_RUN_IN_PRIVATE_MOUNTS();
  for (const auto& kind : kMountKinds) {
    SCOPED_TRACE(kind.name);
    tests::TempDir tmp;
    const Tree operator_files = write_operator_folder(tmp);
    tmp.write("root/data/a.txt", "a");
    tmp.write("root/data/world/r.0.0.mca", "region");
    tmp.write("root/data/zz/more.txt", "after the mount in listing order, maybe");
    stdfs::create_directories(tmp / "root/data/shared");
    auto mounting = mount_operator_folder(tmp, kind, tmp / "root/data/shared");
    ASSERT_TRUE(mounting) << mounting.error();
    std::optional<tests::ScopedMount> mounted(std::move(*mounting));

    auto removed = remove_beneath(tmp / "root", "data");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().errno_value, EBUSY);
    EXPECT_EQ(removed.error().message,
              "Cannot remove all of data: data/shared is a mount point, left whole with the folders that hold it; "
              "unmount it first");
    EXPECT_EQ(tests::snapshot_tree(tmp / "root/data/shared"), operator_files);
    EXPECT_EQ(tests::snapshot_tree(tmp / "root").size(), 2 + operator_files.size()) << "data, data/shared and the files";

    // The mount point itself: nothing in it is touched.
    auto itself = remove_beneath(tmp / "root", "data/shared");
    ASSERT_FALSE(itself);
    EXPECT_EQ(itself.error().errno_value, EBUSY);
    EXPECT_EQ(itself.error().message, "Cannot remove data/shared: it is a mount point; unmount it first");
    EXPECT_EQ(tests::snapshot_tree(tmp / "root/data/shared"), operator_files);

    // Once unmounted the same removal goes through, and the operator's folder stays as it was.
    mounted.reset();
    ASSERT_TRUE(remove_beneath(tmp / "root", "data"));
    EXPECT_FALSE(stdfs::exists(tmp / "root/data"));
    if (!kind.own_file_system) {
      EXPECT_EQ(tests::snapshot_tree(tmp / "operator"), operator_files);
    }
  }
}

TEST(TreeRemovalMountsTest, SeveralMountPointsAreNamedAndTheRestCounted) {
  DRAVIK_RUN_IN_PRIVATE_MOUNTS();
  tests::TempDir tmp;
  std::vector<tests::ScopedMount> mounts;
  const std::vector<std::string> points = {"tree/a", "tree/deep/b", "tree/deep/er/c", "tree/d", "tree/e"};
  for (const auto& point : points) {
    tmp.write("root/" + point + "/inside.txt", "kept");
    auto mounted = tests::ScopedMount::bind_onto_itself(tmp / "root" / point);
    ASSERT_TRUE(mounted) << mounted.error();
    mounts.push_back(std::move(*mounted));
  }
  tmp.write("root/tree/deep/gone.txt", "goes");

  auto removed = remove_beneath(tmp / "root", "tree");
  ASSERT_FALSE(removed);
  const auto& message = removed.error().message;
  EXPECT_TRUE(message.starts_with("Cannot remove all of tree: ")) << message;
  EXPECT_TRUE(message.ends_with(" and 2 more are mount points, left whole with the folders that hold them; "
                                "unmount them first"))
      << message;
  for (const auto& point : points) EXPECT_EQ(tests::read_file(tmp / "root" / point / "inside.txt"), "kept") << point;
  EXPECT_FALSE(stdfs::exists(tmp / "root/tree/deep/gone.txt"));
}

TEST(MountPointsWithinTest, ListsTheFolderItselfAndEveryMountBelowIt) {
  DRAVIK_RUN_IN_PRIVATE_MOUNTS();
  tests::TempDir tmp;
  for (const char* folder : {"inst/server/data/shared", "inst/mods", "other", "inst-not"}) {
    stdfs::create_directories(tmp / folder);
  }
  std::vector<tests::ScopedMount> mounts;
  for (const char* folder : {"inst/server/data/shared", "inst/mods", "other", "inst-not"}) {
    auto mounted = tests::ScopedMount::tmpfs_over(tmp / folder);
    ASSERT_TRUE(mounted) << mounted.error();
    mounts.push_back(std::move(*mounted));
  }
  auto found = mount_points_within(tmp / "inst");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (std::vector<stdfs::path>{"server/data/shared", "mods"}));

  // A link to it is an entry of its own, which no removal or rename of it follows.
  stdfs::create_directory_symlink(tmp / "inst", tmp / "link");
  EXPECT_EQ(mount_points_within(tmp / "link"), std::vector<stdfs::path>{});
  // A link on the way to it is followed.
  EXPECT_EQ(mount_points_within(tmp / "link/server"), std::vector<stdfs::path>{"data/shared"});

  stdfs::create_directories(tmp / "solo/world");
  auto itself = tests::ScopedMount::bind_onto_itself(tmp / "solo");
  ASSERT_TRUE(itself) << itself.error();
  EXPECT_EQ(mount_points_within(tmp / "solo"), std::vector<stdfs::path>{"."});
  EXPECT_EQ(mount_points_within(tmp / "solo/world"), std::vector<stdfs::path>{});

  EXPECT_EQ(mount_points_within(tmp / "missing"), std::vector<stdfs::path>{});
}

// A file system that never answers (a stalled network share) may be
// mounted anywhere in a tree: no walk of the tree asks it anything, not even
// a look at its root, so each ends at once, leaving the mount point whole
// and named.
TEST(StalledMountsTest, NoWalkOfATreeAsksAMountThatNeverAnswers) {
  DRAVIK_RUN_IN_PRIVATE_MOUNTS();
  struct Walk {
    const char* name;
    std::function<void(const tests::TempDir& tmp)> run;
  };
  const std::string temporary = ".tmp.38ac1da1-530f-46ec-a7ee-031478926253";
  const std::vector<Walk> walks = {
      {"the removal of a tree holding it",
       [](const tests::TempDir& tmp) {
         auto removed = remove_beneath(tmp / "root", "tree");
         ASSERT_FALSE(removed);
         EXPECT_EQ(removed.error().message,
                   "Cannot remove all of tree: tree/world/region is a mount point, left whole with the folders that "
                   "hold it; unmount it first");
         EXPECT_FALSE(stdfs::exists(tmp / "root/tree/world/level.dat"));
         EXPECT_FALSE(stdfs::exists(tmp / "root/tree/notes.txt"));
       }},
      {"the removal of the mount point itself",
       [](const tests::TempDir& tmp) {
         auto removed = remove_beneath(tmp / "root", "tree/world/region");
         ASSERT_FALSE(removed);
         EXPECT_EQ(removed.error().message, "Cannot remove tree/world/region: it is a mount point; unmount it first");
       }},
      {"the sweep of temporaries",
       [&](const tests::TempDir& tmp) {
         EXPECT_EQ(remove_temporaries_beneath(tmp / "root"), 1u);
         EXPECT_FALSE(stdfs::exists(tmp / "root/tree/world" / temporary));
       }},
      {"the mount points of the tree, and of the mount point",
       [](const tests::TempDir& tmp) {
         EXPECT_EQ(mount_points_within(tmp / "root/tree"), std::vector<stdfs::path>{"world/region"});
         EXPECT_EQ(mount_points_within(tmp / "root/tree/world/region"), std::vector<stdfs::path>{"."});
       }},
  };
  for (const auto& walk : walks) {
    SCOPED_TRACE(walk.name);
    tests::TempDir tmp;
    tmp.write("root/tree/notes.txt", "goes");
    tmp.write("root/tree/world/level.dat", "goes");
    tmp.write("root/tree/world/" + temporary, "torn");
    stdfs::create_directories(tmp / "root/tree/world/region");
    auto mounting = tests::ScopedMount::stalled_over(tmp / "root/tree/world/region");
    if (!mounting) GTEST_SKIP() << "no FUSE here: " << mounting.error();
    std::optional<tests::ScopedMount> stalled(std::move(*mounting));

    auto walking = std::async(std::launch::async, [&] { walk.run(tmp); });
    const bool ended = walking.wait_for(tests::scaled(std::chrono::seconds(10))) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the walk waits on the mount that never answers";
    stalled.reset();  // a walk still waiting fails now, and ends
    walking.get();
  }
}

}  // namespace
}  // namespace dravik::core::fs
