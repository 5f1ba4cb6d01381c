// An installer's output moved from its own folder into a server folder that
// a hostile game server prepared: nothing is written through a link, and
// whatever stood in the way is kept in .replaced/.
#include "server/installer/staged_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/fs/confined_path.hpp"
#include "tests/fixtures/other_file_system.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/tree_snapshot.hpp"

namespace dravik::server::installer {
namespace {

namespace fs = std::filesystem;

// With `across`, the installer's folder lies on another file system (the
// server folder on a mount of its own): reached through the link "staging".
struct Folders {
  tests::TempDir dir;
  tests::OtherFileSystemFolder other;
  fs::path server() const { return dir / "server"; }
  fs::path staging() const { return dir / "staging"; }
  fs::path outside() const { return dir / "outside"; }
  explicit Folders(bool across = false) {
    fs::create_directories(server());
    if (across) {
      // Writes to "staging/..." follow this link, so the same arrange functions fill either kind
      // of folder.
      fs::create_directory_symlink(other.path(), staging());
    } else {
      fs::create_directories(staging());
    }
    // These files must survive each case unchanged; the tests compare a snapshot of this folder
    // from before and after the move.
    dir.write("outside/config.json", "the panel's configuration");
    dir.write("outside/libs/kept.jar", "another server's library");
  }
};

std::expected<std::vector<ReplacedFile>, std::string> move_in(const Folders& folders,
                                                             const EarlierInstall& earlier = {}) {
  // O_NOFOLLOW is left out because staging is itself a link when the folders lie on two file
  // systems.
  const core::fs::OwnedFd staging(::open(folders.staging().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return move_staged_output(staging.get(), folders.server(), earlier);
}

struct MoveCase {
  std::string name;
  std::function<void(const Folders&)> arrange;  // the server folder and the installer's output
  // The snapshot writes a folder as <dir>, a link as an arrow with its target, a FIFO as <other>,
  // and a plain file as its content.
  std::map<std::string, std::string> server_after;  // by tests::snapshot_tree, .replaced/ left out
  // Keys are relative to .replaced/; an empty map means that nothing was set aside.
  std::map<std::string, std::string> replaced_after;
};

TEST(StagedOutputTest, NothingIsWrittenThroughWhatStoodInTheWay) {
  const std::vector<MoveCase> cases = {
      {"a link to a panel file at a file's name",
       [](const Folders& f) {
         fs::create_symlink("../outside/config.json", f.server() / "run.sh");
         f.dir.write("staging/run.sh", "#!/bin/sh\n");
       },
       {{"run.sh", "#!/bin/sh\n"}},
       {{"run.sh", "-> ../outside/config.json"}}},
      {"a dangling link at a file's name",
       [](const Folders& f) {
         // The target does not exist, so a write through the link would create outside/made.log,
         // and the comparison of the outside folder would show it.
         fs::create_symlink("../outside/made.log", f.server() / "installer.log");
         f.dir.write("staging/installer.log", "log");
       },
       {{"installer.log", "log"}},
       {{"installer.log", "-> ../outside/made.log"}}},
      {"libraries as a link to a folder outside",
       [](const Folders& f) {
         fs::create_directory_symlink("../outside/libs", f.server() / "libraries");
         f.dir.write("staging/libraries/a/b.jar", "new");
       },
       {{"libraries", "<dir>"}, {"libraries/a", "<dir>"}, {"libraries/a/b.jar", "new"}},
       {{"libraries", "-> ../outside/libs"}}},
      {"a link deeper inside a real libraries",
       [](const Folders& f) {
         // Real folders are merged and only the links in the way are moved out: keep.jar and org/x
         // stay where they are. What is set aside lands under its last name, so
         // libraries/org/args.txt becomes .replaced/args.txt.
         f.dir.write("server/libraries/keep.jar", "kept");
         fs::create_directory_symlink("../../outside/libs", f.server() / "libraries/net");
         f.dir.write("server/libraries/org/x", "");
         fs::create_symlink("../../../outside/config.json", f.server() / "libraries/org/args.txt");
         f.dir.write("staging/libraries/net/forge/unix_args.txt", "args");
         f.dir.write("staging/libraries/org/args.txt", "org args");
       },
       {{"libraries", "<dir>"},
        {"libraries/keep.jar", "kept"},
        {"libraries/net", "<dir>"},
        {"libraries/net/forge", "<dir>"},
        {"libraries/net/forge/unix_args.txt", "args"},
        {"libraries/org", "<dir>"},
        {"libraries/org/x", ""},
        {"libraries/org/args.txt", "org args"}},
       {{"net", "-> ../../outside/libs"}, {"args.txt", "-> ../../../outside/config.json"}}},
      {"a folder where a file goes",
       [](const Folders& f) {
         // The folder goes aside whole, with its content, and counts as one replaced entry.
         f.dir.write("server/run.sh/inner", "x");
         f.dir.write("staging/run.sh", "script");
       },
       {{"run.sh", "script"}},
       {{"run.sh", "<dir>"}, {"run.sh/inner", "x"}}},
      {"a file where a folder goes",
       [](const Folders& f) {
         f.dir.write("server/libraries", "a file");
         f.dir.write("staging/libraries/a.jar", "jar");
       },
       {{"libraries", "<dir>"}, {"libraries/a.jar", "jar"}},
       {{"libraries", "a file"}}},
      {"a FIFO at a file's name, never opened",
       [](const Folders& f) {
         // Opening a FIFO for reading blocks until a writer comes, so code that opened it to look
         // inside would hang here.
         ASSERT_EQ(::mkfifo((f.server() / "user_jvm_args.txt").c_str(), 0644), 0);
         f.dir.write("staging/user_jvm_args.txt", "# args");
       },
       {{"user_jvm_args.txt", "# args"}},
       {{"user_jvm_args.txt", "<other>"}}},
      {"the installer's own links stay behind",
       [](const Folders& f) {
         // The link made.link must appear neither in the server folder nor in .replaced/; only the
         // plain server.jar arrives.
         fs::create_symlink("../outside/config.json", f.staging() / "made.link");
         f.dir.write("staging/server.jar", "jar");
       },
       {{"server.jar", "jar"}},
       {}},
  };
  // Moved by rename, and copied where the server folder is another mount.
  std::vector<bool> placements{false};
  // An empty path means that no second file system is at hand; then only the move by rename is
  // tested.
  if (!tests::OtherFileSystemFolder().path().empty()) placements.push_back(true);
  for (const bool across : placements) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, across ? ", copied across file systems" : ""));
      const Folders folders(across);
      c.arrange(folders);
      // Taken after arrange and before the move, so that it includes whatever the case itself
      // prepared.
      const auto outside = tests::snapshot_tree(folders.outside());
      auto moved = move_in(folders);
      ASSERT_TRUE(moved) << moved.error();
      EXPECT_EQ(tests::snapshot_tree(folders.outside()), outside);
      auto server = tests::snapshot_tree(folders.server());
      std::map<std::string, std::string> replaced;
      // Splits one snapshot in two: entries below .replaced go to their own map with that prefix
      // removed, and the rest stay. For example .replaced/run.sh/inner becomes run.sh/inner. erase
      // returns the next entry, so the loop advances only on the other path.
      for (auto it = server.begin(); it != server.end();) {
        const fs::path rel(it->first);
        if (*rel.begin() != ".replaced") {
          ++it;
          continue;
        }
        if (rel != ".replaced") replaced[rel.lexically_relative(".replaced").string()] = it->second;
        it = server.erase(it);
      }
      EXPECT_EQ(server, c.server_after);
      EXPECT_EQ(replaced, c.replaced_after);
      // The move reports one entry per thing set aside, not per file in it. Names without a slash
      // count these: run.sh and run.sh/inner together make 1.
      const auto entries_aside =
          std::count_if(c.replaced_after.begin(), c.replaced_after.end(),
                        [](const auto& entry) { return entry.first.find('/') == std::string::npos; });
      EXPECT_EQ(moved->size(), static_cast<std::size_t>(entries_aside));
    }
  }
}

TEST(StagedOutputTest, WhatTheEarlierInstallWroteIsThePanelsOwn) {
  const Folders folders;
  folders.dir.write("server/run.sh", "old script");
  folders.dir.write("server/notes.txt", "an operator's");
  fs::create_symlink("notes.txt", folders.server() / "run.bat");
  folders.dir.write("server/.dravik_installed.json", "{}");
  folders.dir.write("staging/run.sh", "new script");
  folders.dir.write("staging/run.bat", "new batch");
  // The marker's time divides the panel's files from others. run.sh is set one hour before it and
  // counts as written by the panel. The times have to be set after the files are written, since a
  // write renews them.
  const auto marker = fs::last_write_time(folders.server() / ".dravik_installed.json");
  fs::last_write_time(folders.server() / "run.sh", marker - std::chrono::hours(1));
  // The earlier install is read from the server folder before the move starts to change that
  // folder.
  auto moved = move_in(folders, read_earlier_install(folders.server()));
  ASSERT_TRUE(moved) << moved.error();
  // run.sh and the link run.bat stood in the way; notes.txt did not, although the link leads to
  // it.
  ASSERT_EQ(moved->size(), 2u);
  for (const auto& file : *moved) {
    EXPECT_EQ(file.panel_written, file.moved_to.filename() == "run.sh") << file.moved_to << ": a link is never the panel's";
  }
  EXPECT_EQ(tests::read_file(folders.server() / "notes.txt"), "an operator's");
}

TEST(StagedOutputTest, AFolderTooDeepToMergeIsRefusedWithItsPath) {
  const Folders folders;
  fs::path nested = "libraries";
  // libraries plus kMaxStagedDepth folders named d is one level more than the limit. Both sides
  // need the same nesting, because only folders that exist in both places have to be merged.
  for (int level = 0; level < kMaxStagedDepth; ++level) nested /= "d";
  fs::create_directories(folders.server() / nested);
  fs::create_directories(folders.staging() / nested);
  auto moved = move_in(folders);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().starts_with("Could not move the installed libraries/d/")) << moved.error();
  EXPECT_TRUE(moved.error().ends_with("into the server folder: its folders nest deeper than 64 levels"))
      << moved.error();
}

}  // namespace
}  // namespace dravik::server::installer
