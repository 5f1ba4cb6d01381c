/*
 * Checks the operations that take a root folder and a relative path and must keep their effect
 * beneath that root: reading, writing, creating, inspecting, renaming and removing. The fixture
 * builds a tree with links that stay inside, lead out or dangle, and beside the root a folder
 * whose content shows whether anything got out. Its tests run once for each value of a switch set
 * in SetUp, so both ways of confining must give the same results. Failures arrive as a
 * ConfineError, whose flags and errno value tell an escape, a missing root and ordinary errors
 * apart. The last test checks resolved paths without the fixture.
 */
#include "core/fs/confined_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::fs {
namespace {

namespace stdfs = std::filesystem;

// Expects a single write call to take the whole text; a short write is a failure and is not
// continued. A failed ASSERT returns only from this helper, so the calling test carries on with
// its next statement.
void write_fd(const OwnedFd& fd, std::string_view text) {
  ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Each test runs twice: with the kernel's confinement and with the canonical check.
class ConfinedPathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    detail::force_openat2_fallback(GetParam());
    stdfs::create_directories(tmp_ / "root/inner");
    stdfs::create_directories(tmp_ / "outside");
    tmp_.write("root/inner/file.txt", "inside\n");
    tmp_.write("outside/secret.txt", "secret\n");
    stdfs::create_symlink(tmp_ / "outside", tmp_ / "root/to_outside");            // absolute, leads out
    // A relative link is resolved from the folder that holds it: from root/inner the first ".."
    // reaches root and the second reaches tmp_, one level above the root.
    stdfs::create_symlink("../../outside/secret.txt", tmp_ / "root/inner/up");     // relative, leads out
    stdfs::create_symlink("inner", tmp_ / "root/to_inner");                        // relative, stays in
    stdfs::create_symlink("inner/file.txt", tmp_ / "root/file_link");              // relative, stays in
    // The target is missing on purpose. Later tests check that no "missing" folder appears, which
    // would mean that a write or a mkdir had followed the link.
    stdfs::create_symlink("missing/target", tmp_ / "root/dangling");
    ::mkfifo((tmp_ / "root/fifo").c_str(), 0600);
  }
  // The switch outlives the fixture object, so without this reset later tests in the same process
  // would run with the value of the last one.
  void TearDown() override { detail::force_openat2_fallback(false); }

  stdfs::path root() const { return tmp_ / "root"; }
  tests::TempDir tmp_;
};

TEST_P(ConfinedPathTest, ReadingFollowsOnlyLinksThatStayInside) {
  struct Case {
    const char* rel;
    const char* content;  // nullptr: refused
    // Compared only for refused rows. It separates paths that lead out from paths that stay inside
    // but give no readable file: a missing name, a folder or a fifo.
    bool escapes;
  } cases[] = {
      {"inner/file.txt", "inside\n", false},
      {"./inner//file.txt", "inside\n", false},
      {"to_inner/file.txt", "inside\n", false},
      {"file_link", "inside\n", false},
      {"to_outside/secret.txt", nullptr, true},
      {"inner/up", nullptr, true},
      {"../outside/secret.txt", nullptr, true},
      {"inner/../../outside/secret.txt", nullptr, true},
      {"/etc/passwd", nullptr, true},
      {"inner/missing.txt", nullptr, false},
      {"inner", nullptr, false},
      {"fifo", nullptr, false},
  };
  for (const auto& c : cases) {
    auto fd = open_beneath_for_reading(root(), c.rel);
    if (c.content) {
      ASSERT_TRUE(fd) << c.rel << ": " << fd.error().message;
      EXPECT_EQ(tests::read_descriptor(fd->get()), c.content) << c.rel;
    } else {
      ASSERT_FALSE(fd) << c.rel;
      EXPECT_EQ(fd.error().escapes, c.escapes) << c.rel << ": " << fd.error().message;
    }
  }
}

TEST_P(ConfinedPathTest, EscapesAreNamedInTheMessage) {
  auto fd = open_beneath_for_reading(root(), "../outside/secret.txt");
  ASSERT_FALSE(fd);
  // Leaving by ".." and leaving through a link give the same message, which repeats the relative
  // path as the caller passed it and not the place it leads to.
  EXPECT_EQ(fd.error().message, "Path escapes the allowed folder: ../outside/secret.txt");
  auto linked = open_beneath_for_reading(root(), "to_outside/secret.txt");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "Path escapes the allowed folder: to_outside/secret.txt");
  auto missing = open_beneath_for_reading(root(), "inner/missing.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().errno_value, ENOENT);
}

TEST_P(ConfinedPathTest, WritingCreatesParentsBeneathTheRoot) {
  auto fd = open_beneath_for_writing(root(), "new/deeper/file.txt", WriteDisposition::CreateNew, 0640);
  ASSERT_TRUE(fd) << fd.error().message;
  write_fd(*fd, "fresh\n");
  ASSERT_TRUE(fd->close());
  EXPECT_EQ(tests::read_file(root() / "new/deeper/file.txt"), "fresh\n");
  struct stat st {};
  ASSERT_EQ(::stat((root() / "new/deeper/file.txt").c_str(), &st), 0);
  // The mask 0007 picks out the bits for others, which are 0 in 0640. Owner and group bits are not
  // compared, so a umask that narrows them does not fail the test.
  EXPECT_EQ(st.st_mode & 0007, 0u) << "mode 0640 gives others nothing";

  auto through_inner_link = open_beneath_for_writing(root(), "to_inner/made.txt", WriteDisposition::CreateNew);
  ASSERT_TRUE(through_inner_link) << through_inner_link.error().message;
  EXPECT_TRUE(stdfs::exists(root() / "inner/made.txt"));

  auto again = open_beneath_for_writing(root(), "new/deeper/file.txt", WriteDisposition::CreateNew);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().errno_value, EEXIST);
}

TEST_P(ConfinedPathTest, WritingNeverLeavesTheRoot) {
  for (const char* rel : {"to_outside/planted.txt", "to_outside/sub/planted.txt", "../outside/planted.txt",
                          "/tmp/planted.txt", "dangling/planted.txt"}) {
    auto fd = open_beneath_for_writing(root(), rel, WriteDisposition::Replace);
    ASSERT_FALSE(fd) << rel;
    // The rows may fail in two ways. "dangling" points at a folder inside the root that does not
    // exist, so ENOENT is as good an answer there as an escape. The checks after the loop look for
    // side effects: "outside/sub" would mean that parents were made through the link, "missing"
    // that the dangling link was followed.
    EXPECT_TRUE(fd.error().escapes || fd.error().errno_value == ENOENT) << rel << ": " << fd.error().message;
  }
  EXPECT_FALSE(stdfs::exists(tmp_ / "outside/planted.txt"));
  EXPECT_FALSE(stdfs::exists(tmp_ / "outside/sub"));
  EXPECT_FALSE(stdfs::exists(tmp_ / "missing"));
  EXPECT_FALSE(stdfs::exists(root() / "missing"));
}

TEST_P(ConfinedPathTest, ReplaceCutsTheLinkInsteadOfWritingThroughIt) {
  stdfs::create_symlink(tmp_ / "outside/secret.txt", root() / "victim");
  auto create_new = open_beneath_for_writing(root(), "victim", WriteDisposition::CreateNew);
  ASSERT_FALSE(create_new);
  // For CreateNew the link itself takes the name, wherever it points. Replace puts a new file
  // under that name, so the bytes written through the descriptor land in "victim" and secret.txt
  // keeps its text.
  EXPECT_EQ(create_new.error().errno_value, EEXIST);

  auto fd = open_beneath_for_writing(root(), "victim", WriteDisposition::Replace);
  ASSERT_TRUE(fd) << fd.error().message;
  write_fd(*fd, "mine\n");
  EXPECT_FALSE(stdfs::is_symlink(root() / "victim"));
  EXPECT_EQ(tests::read_file(root() / "victim"), "mine\n");
  EXPECT_EQ(tests::read_file(tmp_ / "outside/secret.txt"), "secret\n");

  auto folder = open_beneath_for_writing(root(), "inner", WriteDisposition::Replace);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "Cannot write inner: a folder of that name exists");
}

TEST_P(ConfinedPathTest, CreatingDirectories) {
  ASSERT_TRUE(create_directories_beneath(root(), "a/b/c"));
  EXPECT_TRUE(stdfs::is_directory(root() / "a/b/c"));
  ASSERT_TRUE(create_directories_beneath(root(), "a/b/c")) << "existing folders are fine";
  ASSERT_TRUE(create_directories_beneath(root(), "to_inner/x"));
  EXPECT_TRUE(stdfs::is_directory(root() / "inner/x"));
  auto out = create_directories_beneath(root(), "to_outside/x");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().escapes);
  EXPECT_FALSE(stdfs::exists(tmp_ / "outside/x"));
  auto through_file = create_directories_beneath(root(), "inner/file.txt/x");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().errno_value, ENOTDIR);
}

TEST_P(ConfinedPathTest, CreatingOneDirectoryRefusesWhatIsThereAndNeverFollowsALink) {
  ASSERT_TRUE(create_directory_beneath(root(), "inner/fresh"));
  EXPECT_TRUE(stdfs::is_directory(root() / "inner/fresh"));
  ASSERT_TRUE(create_directory_beneath(root(), "to_inner/through_link")) << "links on the way are followed inside";
  EXPECT_TRUE(stdfs::is_directory(root() / "inner/through_link"));
  // An entry of any kind at the last name counts as taken, and a link there is not looked through.
  // That is why "to_outside" gives EEXIST and no escape, while "to_outside/x" further down has the
  // link as its parent, which is resolved, and so does escape.
  for (const char* taken : {"inner/fresh", "inner/file.txt", "to_inner", "dangling", "to_outside", "fifo"}) {
    auto made = create_directory_beneath(root(), taken);
    ASSERT_FALSE(made) << taken;
    EXPECT_EQ(made.error().errno_value, EEXIST) << taken;
  }
  EXPECT_EQ(tests::read_file(root() / "inner/file.txt"), "inside\n");
  EXPECT_TRUE(stdfs::is_symlink(root() / "dangling"));
  EXPECT_FALSE(stdfs::exists(tmp_ / "missing")) << "a dangling link is not followed to make its target";
  EXPECT_EQ(create_directory_beneath(root(), "absent/child").error().errno_value, ENOENT) << "parents are not made";
  EXPECT_TRUE(create_directory_beneath(root(), "to_outside/x").error().escapes);
  EXPECT_FALSE(stdfs::exists(tmp_ / "outside/x"));
}

TEST_P(ConfinedPathTest, StatAndListingFollowOnlyLinksThatStayInside) {
  auto inner = stat_beneath(root(), "to_inner");
  ASSERT_TRUE(inner) << inner.error().message;
  EXPECT_TRUE(S_ISDIR(inner->st_mode));
  EXPECT_TRUE(stat_beneath(root(), "")) << "the root itself";
  for (const char* rel : {"to_outside", "inner/up", "to_outside/secret.txt"}) {
    auto out = stat_beneath(root(), rel);
    ASSERT_FALSE(out) << rel;
    EXPECT_TRUE(out.error().escapes) << rel;
    EXPECT_FALSE(open_directory_beneath(root(), rel)) << rel;
  }
  EXPECT_EQ(stat_beneath(root(), "missing").error().errno_value, ENOENT);
  EXPECT_TRUE(open_directory_beneath(root(), "to_inner"));
  EXPECT_EQ(open_directory_beneath(root(), "inner/file.txt").error().errno_value, ENOTDIR);
}

TEST_P(ConfinedPathTest, RenamingMovesEntriesNotWhatTheirLinksPointAt) {
  // A link is moved as a link: the file it names outside stays where it is.
  ASSERT_TRUE(rename_beneath(root(), "to_outside", "inner/moved_link", WriteDisposition::CreateNew));
  EXPECT_TRUE(stdfs::is_symlink(root() / "inner/moved_link"));
  EXPECT_TRUE(stdfs::exists(tmp_ / "outside/secret.txt"));
  // Parents are resolved beneath the root: a link out on the way is refused.
  stdfs::create_symlink(tmp_ / "outside", root() / "out_again");
  // The link that leads out is the parent of the target in the first pair and of the source in the
  // second, so both ends of a move are shown to be confined.
  for (auto [from, to] : {std::pair{"inner/file.txt", "out_again/stolen.txt"},
                          std::pair{"out_again/secret.txt", "inner/taken.txt"}}) {
    auto moved = rename_beneath(root(), from, to, WriteDisposition::Replace);
    ASSERT_FALSE(moved) << from << " -> " << to;
    EXPECT_TRUE(moved.error().escapes);
  }
  EXPECT_FALSE(stdfs::exists(tmp_ / "outside/stolen.txt"));
  EXPECT_TRUE(stdfs::exists(tmp_ / "outside/secret.txt"));

  tmp_.write("root/other.txt", "other\n");
  EXPECT_EQ(rename_beneath(root(), "other.txt", "inner/file.txt", WriteDisposition::CreateNew).error().errno_value,
            EEXIST);
  // The target runs through to_inner, so this replaces the same inner/file.txt that CreateNew has
  // just refused to overwrite.
  ASSERT_TRUE(rename_beneath(root(), "other.txt", "to_inner/file.txt", WriteDisposition::Replace));
  EXPECT_EQ(tests::read_file(root() / "inner/file.txt"), "other\n");
  EXPECT_FALSE(rename_beneath(root(), "", "x", WriteDisposition::Replace)) << "the root cannot move";
}

// What stands in the way of a write is named: a file where a folder is
// needed, and at a rename's target a folder, a folder with entries, or no
// folder for a folder.
TEST_P(ConfinedPathTest, WhatStandsInTheWayIsNamed) {
  tmp_.write("root/plain.txt", "plain");
  tmp_.write("root/full/entry.txt", "entry");
  stdfs::create_directories(root() / "folder");
  struct Case {
    std::string_view label;
    std::function<std::expected<void, ConfineError>()> run;
    int errno_value;
    // Names the entry that stands in the way and not the whole path asked for: writing
    // plain.txt/sub/x.txt is answered with plain.txt.
    std::string message;
  };
  const auto write = [&](const char* rel) {
    // Drops the descriptor on success so that the result fits the common type of "run". The
    // pointer "rel" is captured by value because the outer lambda's parameter is gone by the time
    // the case runs.
    return [this, rel]() -> std::expected<void, ConfineError> {
      auto fd = open_beneath_for_writing(root(), rel, WriteDisposition::Replace);
      if (!fd) return std::unexpected(fd.error());
      return {};
    };
  };
  const auto rename = [&](const char* from, const char* to) {
    return [this, from, to] { return rename_beneath(root(), from, to, WriteDisposition::Replace); };
  };
  const Case cases[] = {
      {"a file below a file", write("plain.txt/x.txt"), ENOTDIR, "plain.txt is not a folder"},
      {"a file deeper below a file", write("plain.txt/sub/x.txt"), ENOTDIR, "plain.txt is not a folder"},
      {"a folder below a file", [this] { return create_directories_beneath(root(), "inner/file.txt/sub"); },
       ENOTDIR, "inner/file.txt is not a folder"},
      {"a file onto a folder", rename("plain.txt", "folder"), EISDIR, "Cannot write folder: a folder of that name exists"},
      {"a folder onto a file", rename("folder", "plain.txt"), ENOTDIR,
       "Cannot move a folder onto plain.txt: it is not a folder"},
      {"a folder onto one with entries", rename("folder", "full"), ENOTEMPTY,
       "Cannot replace full: it is a folder that is not empty"},
  };
  // The cases share one tree. Each of them must fail without changing it, or the next case would
  // meet something else; the checks after the loop confirm that both files and the folder are
  // still there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto done = c.run();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().errno_value, c.errno_value);
    EXPECT_EQ(done.error().message, c.message);
    EXPECT_FALSE(done.error().escapes);
  }
  EXPECT_EQ(tests::read_file(root() / "plain.txt"), "plain");
  EXPECT_EQ(tests::read_file(root() / "full/entry.txt"), "entry");
  EXPECT_TRUE(stdfs::is_directory(root() / "folder"));
}

// A file told by its identity: renamed or removed only while its name still
// holds it, never another file put under that name, nor a folder.
TEST_P(ConfinedPathTest, ANameIsRenamedOrRemovedOnlyWhileItHoldsTheSameFile) {
  tmp_.write("root/mine.txt", "mine");
  struct stat own {};
  ASSERT_EQ(::lstat((root() / "mine.txt").c_str(), &own), 0);
  // Taken while the name still holds the original. The rename below keeps that file alive as
  // kept.txt, so the file system cannot give its inode number to the file swapped in.
  const FileIdentity mine = identity_of(own);
  // Swapped: another file, then a folder, under the name.
  ASSERT_EQ(::rename((root() / "mine.txt").c_str(), (root() / "kept.txt").c_str()), 0);
  tmp_.write("root/mine.txt", "swapped in");
  auto moved = rename_beneath(root(), "mine.txt", "placed.txt", WriteDisposition::CreateNew, mine);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().errno_value, ESTALE);
  EXPECT_FALSE(stdfs::exists(root() / "placed.txt"));
  // Removal and rename differ on a mismatch. The rename fails with ESTALE because it could not
  // move the file meant, whereas removal reports success for another file, a folder or an absent
  // name: the caller's file is not there, and what is there stays.
  EXPECT_TRUE(remove_file_beneath_if(root(), "mine.txt", mine)) << "ours is gone already";
  EXPECT_EQ(tests::read_file(root() / "mine.txt"), "swapped in");
  stdfs::remove(root() / "mine.txt");
  stdfs::create_directories(root() / "mine.txt/inner");
  EXPECT_TRUE(remove_file_beneath_if(root(), "mine.txt", mine));
  EXPECT_TRUE(stdfs::is_directory(root() / "mine.txt/inner"));
  EXPECT_TRUE(remove_file_beneath_if(root(), "absent.txt", mine));
  // The same file again: renamed, and removed under its new name.
  ASSERT_TRUE(rename_beneath(root(), "kept.txt", "placed.txt", WriteDisposition::CreateNew, mine));
  EXPECT_EQ(tests::read_file(root() / "placed.txt"), "mine");
  EXPECT_TRUE(remove_file_beneath_if(root(), "placed.txt", mine));
  EXPECT_FALSE(stdfs::exists(root() / "placed.txt"));
}

TEST_P(ConfinedPathTest, RemovingATreeRemovesLinksInsideButNotWhatTheyNameOutside) {
  stdfs::create_directories(root() / "tree/sub");
  tmp_.write("root/tree/sub/a.txt", "a");
  stdfs::create_symlink(tmp_ / "outside", root() / "tree/sub/out");
  stdfs::create_symlink(tmp_ / "outside/secret.txt", root() / "tree/secret_link");
  ASSERT_TRUE(remove_beneath(root(), "tree"));
  EXPECT_FALSE(stdfs::exists(root() / "tree"));
  EXPECT_EQ(tests::read_file(tmp_ / "outside/secret.txt"), "secret\n");

  // Here the link is the last component, so only its parent must lie inside. In
  // "to_outside/secret.txt" below, the link is the parent, and the removal is refused as an
  // escape.
  ASSERT_TRUE(remove_beneath(root(), "inner/up")) << "a link itself is removed";
  EXPECT_TRUE(stdfs::exists(tmp_ / "outside/secret.txt"));
  auto through = remove_beneath(root(), "to_outside/secret.txt");
  ASSERT_FALSE(through);
  EXPECT_TRUE(through.error().escapes);
  EXPECT_TRUE(stdfs::exists(tmp_ / "outside/secret.txt"));
  EXPECT_FALSE(remove_beneath(root(), "")) << "the root itself stays";
  EXPECT_EQ(remove_beneath(root(), "missing").error().errno_value, ENOENT);
}

// Another removal of the same tree (a killed install's folder removed in
// the background while its instance is deleted) takes entries first: gone
// is what both want, so neither fails for it.
TEST_P(ConfinedPathTest, RemovalsOfOneTreeAtOnceAllSucceed) {
  constexpr int kRemovals = 3;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Each round builds 40 folders with 10 folders of 4 files each, 1600 files in all, so that the
    // walks have plenty of entries to meet on. Overlap depends on timing, hence several rounds.
    for (int a = 0; a < 40; ++a) {
      for (int b = 0; b < 10; ++b) {
        stdfs::create_directories(root() / "tree" / std::to_string(a) / std::to_string(b));
        for (int f = 0; f < 4; ++f) tmp_.write(fmt::format("root/tree/{}/{}/{}", a, b, f), "");
      }
    }
    // Holds the threads until all three have arrived, so the removals start together and not one
    // by one as the threads are created.
    std::latch start(kRemovals);
    // Sized before the threads start, so the vector does not move while they run. Each thread
    // writes only its own element, and the results are read after the joins, so no lock is needed.
    std::vector<std::expected<void, ConfineError>> outcomes(kRemovals);
    std::vector<std::thread> removals;
    for (int i = 0; i < kRemovals; ++i) {
      removals.emplace_back([&, i] {
        start.arrive_and_wait();
        outcomes[i] = remove_beneath(root(), "tree");
      });
    }
    for (auto& removal : removals) removal.join();
    for (const auto& outcome : outcomes) {
      // Only a removal that began after the tree was gone may say so.
      if (!outcome) {
        EXPECT_EQ(outcome.error().message, "Cannot inspect tree: No such file or directory");
      }
    }
    EXPECT_FALSE(stdfs::exists(root() / "tree"));
  }
}

TEST_P(ConfinedPathTest, LstatNamesTheEntryItselfBeneathTheRoot) {
  for (const char* rel : {"to_inner", "to_outside", "dangling", "to_inner/file.txt"}) {
    auto own = lstat_beneath(root(), rel);
    ASSERT_TRUE(own) << rel << ": " << own.error().message;
    // The first three names are links and must be reported as links. In the fourth the link is
    // only the parent, which is followed, so the entry seen is the regular file.
    EXPECT_EQ(S_ISLNK(own->st_mode), std::string_view(rel) != "to_inner/file.txt") << rel;
  }
  EXPECT_TRUE(S_ISDIR(lstat_beneath(root(), "")->st_mode)) << "the root itself";
  auto through = lstat_beneath(root(), "to_outside/secret.txt");
  ASSERT_FALSE(through);
  EXPECT_TRUE(through.error().escapes) << "the parent is still confined";
  EXPECT_EQ(lstat_beneath(root(), "missing").error().errno_value, ENOENT);
}

// Folders nested `depth` deep below root/name, made through descriptors.
void nest(const stdfs::path& top, const char* name, std::size_t depth) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Goes down one name at a time, because a single path with thousands of components would pass
  // the system's path length limit. The parent is closed as soon as the child is open, so the
  // depth does not use up descriptors.
  for (std::size_t i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, name, 0755), 0);
    const int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
}

TEST_P(ConfinedPathTest, RemovingWalksDeepTreesAndRefusesPastTheDepthLimit) {
  stdfs::create_directories(root() / "deep");
  nest(root() / "deep", "d", kMaxRemoveDepth);
  tmp_.write("root/deep/d/file.txt", "x");
  ASSERT_TRUE(remove_beneath(root(), "deep")) << "exactly at the limit";
  EXPECT_FALSE(stdfs::exists(root() / "deep"));

  stdfs::create_directories(root() / "deeper");
  // One level more than the tree above, which marks the exact edge: the limit counts the folders
  // below the one being removed, so kMaxRemoveDepth of them still go and the next one is refused.
  nest(root() / "deeper", "d", kMaxRemoveDepth + 1);
  auto refused = remove_beneath(root(), "deeper");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().refused);
  EXPECT_NE(refused.error().message.find("deeper than 4096 levels"), std::string::npos) << refused.error().message;
  // Far past the path limit: remove what is left in two halves.
  int fd = ::open((root() / "deeper").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // There are 4097 levels of "d" below "deeper". After 2048 steps the descriptor stands on level
  // 2048, and moving the "d" inside it to root/lower cuts the chain there: 2048 levels stay below
  // "deeper" and 2048 lie below "lower", both within the limit of 4096.
  for (int i = 0; i < 2048; ++i) {
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  const int top = ::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::renameat(fd, "d", top, "lower"), 0);
  ::close(fd);
  ::close(top);
  EXPECT_TRUE(remove_beneath(root(), "lower"));
  EXPECT_TRUE(remove_beneath(root(), "deeper"));
}

// Brings results with different value types down to one type, so that a single table can hold all
// the calls. An empty optional means that the call succeeded, which the test below treats as a
// failure.
template <class T>
std::optional<ConfineError> refusal_of(const std::expected<T, ConfineError>& outcome) {
  if (outcome) return std::nullopt;
  return outcome.error();
}

// The root is the caller's own folder, its path the host's: a root that is
// gone is told by a flag, and no message names it.
TEST_P(ConfinedPathTest, ARootThatIsGoneIsToldWithoutItsPath) {
  const stdfs::path gone = tmp_ / "gone";
  const std::vector<std::pair<const char*, std::function<std::optional<ConfineError>()>>> calls = {
      {"read", [&] { return refusal_of(open_beneath_for_reading(gone, "a")); }},
      {"write", [&] { return refusal_of(open_beneath_for_writing(gone, "a", WriteDisposition::Replace)); }},
      {"open folders", [&] { return refusal_of(open_directories_beneath(gone, "a")); }},
      {"stat", [&] { return refusal_of(stat_beneath(gone, "a")); }},
      {"rename", [&] { return refusal_of(rename_beneath(gone, "a", "b", WriteDisposition::Replace)); }},
      {"remove", [&] { return refusal_of(remove_beneath(gone, "a")); }},
      {"resolve", [&] { return refusal_of(resolve_beneath(gone, "a")); }},
  };
  for (const auto& [label, call] : calls) {
    SCOPED_TRACE(label);
    const auto error = call();
    ASSERT_TRUE(error);
    // ENOENT is also the answer for a missing entry beneath a root that exists, so this flag is
    // what tells the caller that the root itself is gone.
    EXPECT_TRUE(error->at_root);
    EXPECT_EQ(error->errno_value, ENOENT);
    // The path of tmp_ is the front part of the root's path, so a message that quoted the full
    // root would contain it.
    EXPECT_EQ(error->message.find(tmp_.path().string()), std::string::npos) << error->message;
  }
}

// The parameter goes straight to force_openat2_fallback: false runs under the name Openat2, true
// under CanonicalCheck.
INSTANTIATE_TEST_SUITE_P(KernelAndFallback, ConfinedPathTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "CanonicalCheck" : "Openat2"; });

TEST(ResolveBeneathTest, CanonicalPathOfTheDeepestExistingAncestor) {
  tests::TempDir tmp;
  stdfs::create_directories(tmp / "root/inner");
  stdfs::create_directories(tmp / "outside");
  stdfs::create_symlink("inner", tmp / "root/to_inner");
  stdfs::create_symlink(tmp / "outside", tmp / "root/to_outside");
  stdfs::create_symlink("nowhere", tmp / "root/dangling");
  stdfs::create_symlink("loop", tmp / "root/loop");
  tmp.write("root/plain.txt", "a file");
  // The temporary folder's own path may run through links. The calls get the path as it is, but
  // the answers are canonical, so the expected values are built on the canonical root.
  const auto root = stdfs::canonical(tmp / "root");

  struct Case {
    const char* rel;
    const char* expected;  // relative to the canonical root; nullptr: refused
  } cases[] = {
      {"inner", "inner"},
      {"to_inner/new/file", "inner/new/file"},
      {"not/yet/there", "not/yet/there"},
      // Nothing can be below a file: what needs a folder there says so.
      {"plain.txt/x/y", "plain.txt/x/y"},
      {"", ""},
      {"to_outside", nullptr},
      {"to_outside/x", nullptr},
      {"dangling/x", nullptr},
      {"..", nullptr},
      {"/abs", nullptr},
  };
  for (const auto& c : cases) {
    auto got = resolve_beneath(tmp / "root", c.rel);
    if (c.expected) {
      ASSERT_TRUE(got) << c.rel << ": " << got.error().message;
      // An empty expected value is compared with the root itself, because root / "" ends in a
      // separator and does not compare equal to root.
      EXPECT_EQ(*got, *c.expected ? root / c.expected : root) << c.rel;
    } else {
      ASSERT_FALSE(got) << c.rel << " gave " << *got;
      // This covers "dangling/x" too: a link whose target does not exist counts as an escape here,
      // even though "nowhere" would lie inside the root. Loops must not set the flag, so they are
      // checked apart from the table.
      EXPECT_TRUE(got.error().escapes) << c.rel;
    }
  }
  // A loop leads nowhere, outside least of all: told as what it is.
  for (const char* rel : {"loop", "loop/x"}) {
    auto looped = resolve_beneath(tmp / "root", rel);
    ASSERT_FALSE(looped) << rel;
    EXPECT_FALSE(looped.error().escapes) << rel;
    EXPECT_EQ(looped.error().errno_value, ELOOP) << rel;
    // The message names the link that loops and not the path asked for, so "loop/x" gives the same
    // text as "loop".
    EXPECT_EQ(looped.error().message, "Cannot follow the link loop: it leads in a loop") << rel;
  }
}

}  // namespace
}  // namespace dravik::core::fs
