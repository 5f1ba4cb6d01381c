// What installs killed midway left: their own folders beside the server
// folder are set aside in one step, then removed without following a link,
// in the background and stoppable; nothing inside the server folder and
// nothing else of a like name is touched.
#include "server/installer/install_leftovers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/concurrency/job_thread.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/tree_snapshot.hpp"
#include "tests/server/process/process_fixture.hpp"

namespace dravik::server::installer {
namespace {

namespace fs = std::filesystem;

// `count` empty folders spread over a hundred folders below `root`.
void make_wide_tree(const fs::path& root, int count) {
  for (int i = 0; i < count; ++i) fs::create_directories(root / std::to_string(i % 100) / std::to_string(i));
}

std::size_t entries_below(const fs::path& root) {
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    ++count;
  }
  return count;
}

TEST(InstallLeftoversTest, AKilledInstallsFolderIsSetAsideWholeThenRemovedWithoutFollowingItsLinks) {
  tests::TempDir dir;
  dir.write("outside/config.json", "the panel's configuration");
  dir.write("instance/.server.installing-AbC123/run.sh", "half");
  fs::create_directory_symlink("../../outside", dir / "instance/.server.installing-AbC123/libraries");
  dir.write("instance/server/server.properties", "motd=x\n");
  // What the game or the operator made inside the server folder, whatever
  // its name: the game and the file manager write there, never an install.
  dir.write("instance/server/.dravik-install-Op3rat/notes.txt", "the operator's");
  dir.write("instance/server/.server.installing-AbC123/keep", "the game's");
  dir.write("instance/server/.server.removing-AbC123/keep", "the game's");
  const auto outside = tests::snapshot_tree(dir / "outside");

  // Entries of like names beside it that are not a killed install's folder:
  // a link leading out, a file, other folders' and names mkdtemp never gives.
  fs::create_directory_symlink(dir / "outside", dir / "instance/.server.installing-LnK123");
  fs::create_directory_symlink(dir / "outside", dir / "instance/.server.removing-LnK456");
  dir.write("instance/.server.installing-FiL123", "a file, not a folder");
  for (const char* kept : {"instance/.other.installing-XyZ789", "instance/.server.installing-notours",
                           "instance/.server.installing-Ab_123", "instance/.server.removing-Ab_123"}) {
    dir.write(std::string(kept) + "/keep", "not a leftover");
  }
  const auto before = tests::snapshot_tree(dir / "instance");

  ASSERT_TRUE(set_aside_install_leftovers(dir / "instance/server"));
  // One rename: the tree is all there under its new name.
  auto expected = before;
  for (const auto& [rel, content] : before) {
    if (!rel.starts_with(".server.installing-AbC123")) continue;
    expected.erase(rel);
    expected[".server.removing-AbC123" + rel.substr(std::string(".server.installing-AbC123").size())] = content;
  }
  EXPECT_EQ(tests::snapshot_tree(dir / "instance"), expected);

  remove_set_aside_leftovers(dir / "instance/server");
  std::erase_if(expected, [](const auto& entry) { return entry.first.starts_with(".server.removing-AbC123"); });
  EXPECT_EQ(tests::snapshot_tree(dir / "instance"), expected);
  EXPECT_EQ(tests::snapshot_tree(dir / "outside"), outside);
  EXPECT_FALSE(set_aside_install_leftovers(dir / "instance/server")) << "nothing is left to remove";
}

// A removal a shutdown stopped left its set-aside folder; a leftover of the
// same random letters waits rather than be merged into it or replace it.
TEST(InstallLeftoversTest, ASetAsideNameThatIsTakenIsNeverReplaced) {
  tests::TempDir dir;
  dir.write("instance/.server.removing-AbC123/older", "half");
  dir.write("instance/.server.installing-AbC123/newer", "half");
  EXPECT_TRUE(set_aside_install_leftovers(dir / "instance/server"));
  EXPECT_EQ(tests::read_file(dir / "instance/.server.removing-AbC123/older"), "half");
  EXPECT_EQ(tests::read_file(dir / "instance/.server.installing-AbC123/newer"), "half");

  remove_set_aside_leftovers(dir / "instance/server");
  EXPECT_FALSE(fs::exists(dir / "instance/.server.removing-AbC123"));
  EXPECT_TRUE(set_aside_install_leftovers(dir / "instance/server"));
  remove_set_aside_leftovers(dir / "instance/server");
  EXPECT_EQ(tests::snapshot_tree(dir / "instance"), (std::map<std::string, std::string>{}));
}

// A folder of that name another user owns was never the panel's.
TEST(InstallLeftoversTest, AFolderOfAnotherOwnerStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
  tests::TempDir dir;
  dir.write("instance/.server.installing-Oth3r1/keep", "someone else's");
  dir.write("instance/.server.removing-Oth3r2/keep", "someone else's");
  for (const char* name : {"instance/.server.installing-Oth3r1", "instance/.server.removing-Oth3r2"}) {
    ASSERT_EQ(::chown((dir / name).c_str(), 65534, 65534), 0) << name;
  }
  const auto before = tests::snapshot_tree(dir / "instance");
  EXPECT_FALSE(set_aside_install_leftovers(dir / "instance/server"));
  remove_set_aside_leftovers(dir / "instance/server");
  EXPECT_EQ(tests::snapshot_tree(dir / "instance"), before);
}

// The removal on a thread of its own, as the installer runs it: stopped in
// the middle of a large tree it returns at once and leaves the rest, which a
// later pass (the next start) removes.
TEST(LeftoverRemoverTest, AStopEndsTheRemovalMidTreeAndALaterPassFinishesIt) {
  tests::TempDir dir;
  const auto aside = dir / "instance/.server.removing-BiG123";
  make_wide_tree(aside, 10000);

  const auto server_dir = dir / "instance/server";
  const auto removal = [server_dir](std::stop_token stop) { remove_set_aside_leftovers(server_dir, std::move(stop)); };
  {
    core::concurrency::JobThread remover;
    remover.queue("leftovers", removal);
    // A hundred folders at the top: the first of them gone, it has begun.
    const auto top_count = [&] {
      std::error_code ec;
      const fs::directory_iterator listing(aside, ec);
      return ec ? 0 : std::distance(fs::begin(listing), fs::end(listing));
    };
    ASSERT_TRUE(tests::eventually([&] { return top_count() < 100; })) << "the removal never began";
    remover.stop();
    remover.queue("leftovers", removal);  // stopped: ignored
  }
  const auto left = entries_below(aside);
  EXPECT_TRUE(fs::exists(aside));
  EXPECT_GT(left, 0u) << "the removal ran to its end despite the stop";
  EXPECT_EQ(entries_below(aside), left) << "the removal went on after stop() returned";

  core::concurrency::JobThread next;
  next.queue("leftovers", removal);
  EXPECT_TRUE(tests::eventually([&] { return !fs::exists(aside); }, std::chrono::seconds(120)));
}

}  // namespace
}  // namespace dravik::server::installer
