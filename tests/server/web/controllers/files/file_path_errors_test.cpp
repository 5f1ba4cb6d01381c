// What a request's path meets on disk is the user's mistake, answered with a
// 4xx and a sentence as a missing folder is, never a 500: a path that runs
// through a file (404 where the route reads, 409 where it needs a folder
// there), a file written where a folder is and the reverse, a folder that is
// not empty moved over, a link that loops, a name too long, a move across a
// mount point. Nothing is changed by any of them.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/fixtures/private_mounts.hpp"
#include "tests/server/web/controllers/files/files_world.hpp"

namespace dravik::tests::files_test {
namespace {

// plain.txt and a.txt are files; dir a folder with an entry; srcdir a
// folder to move; loop a link to itself.
void plant_path_errors_world(FilesWorld& world) {
  world.write("plain.txt", "plain");
  world.write("a.txt", "a");
  world.write("dir/inner.txt", "inner");
  world.write("srcdir/x.txt", "x");
  fs::create_symlink("loop", world.server_dir() / "loop");
}

TEST(FilePathErrorsTest, EveryRouteAnswersWhatThePathMeetsWithASentence) {
  const std::string long_name(300, 'n');
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string answer;
    std::string type = "application/json";
  };
  const auto upload = [](std::string query, std::string name, int status, std::string answer) {
    return Case{"POST", "/upload" + query, multipart({{name, "up"}}), status, std::move(answer),
                std::string(kMultipartType)};
  };
  const std::string not_a_folder = "plain.txt is not a folder";
  const std::vector<Case> cases = {
      // Through a file: a route that reads finds nothing there.
      {"GET", "?path=plain.txt/x", "", 404, "Directory not found: plain.txt/x"},
      {"GET", "?path=plain.txt/x/y", "", 404, "Directory not found: plain.txt/x/y"},
      {"GET", "/content?path=plain.txt/x", "", 404, "File not found: plain.txt/x"},
      {"GET", "/download?path=plain.txt/x/y", "", 404, "File not found: plain.txt/x/y"},
      {"POST", "/delete", R"({"path":"plain.txt/x/y"})", 404, "Path not found: plain.txt/x/y"},
      {"POST", "/copy", R"({"from":"plain.txt/x","to":"b.txt"})", 404, "Source not found: plain.txt/x"},
      {"POST", "/move", R"({"from":"plain.txt/x/y","to":"b.txt"})", 404, "Source not found: plain.txt/x/y"},
      {"POST", "/sync-toggle", R"({"path":"plain.txt/x.toml"})", 404, "File not found: plain.txt/x.toml"},
      // Through a file: a route that needs a folder there is refused.
      {"PUT", "/content", R"({"path":"plain.txt/x","content":"c"})", 409, not_a_folder},
      {"PUT", "/content", R"({"path":"plain.txt/x/y","content":"c"})", 409, not_a_folder},
      {"POST", "/create", R"({"path":"plain.txt/x"})", 409, not_a_folder},
      {"POST", "/create", R"({"path":"plain.txt/x/y","is_dir":true})", 409, not_a_folder},
      {"POST", "/copy", R"({"from":"a.txt","to":"plain.txt/b.txt"})", 409, not_a_folder},
      {"POST", "/copy", R"({"from":"srcdir","to":"plain.txt/sub/d"})", 409, not_a_folder},
      {"POST", "/move", R"({"from":"a.txt","to":"plain.txt/b.txt"})", 409, not_a_folder},
      {"POST", "/move", R"({"from":"a.txt","to":"plain.txt/b.txt","replace":false})", 409, not_a_folder},
      upload("?path=plain.txt", "u.txt", 409, not_a_folder),
      upload("?path=plain.txt/sub", "u.txt", 409, not_a_folder),
      upload("?path=plain.txt&replace=false", "u.txt", 409, not_a_folder),
      // A file where a folder is, and the reverse.
      {"PUT", "/content", R"({"path":"dir","content":"c"})", 409, "Cannot write dir: a folder of that name exists"},
      {"POST", "/copy", R"({"from":"a.txt","to":"dir"})", 409, "Cannot write dir: a folder of that name exists"},
      {"POST", "/move", R"({"from":"a.txt","to":"dir"})", 409, "Cannot write dir: a folder of that name exists"},
      upload("", "dir", 409, "Cannot write dir: a folder of that name exists"),
      {"POST", "/copy", R"({"from":"srcdir","to":"plain.txt"})", 409, not_a_folder},
      {"POST", "/move", R"({"from":"srcdir","to":"plain.txt"})", 409,
       "Cannot move a folder onto plain.txt: it is not a folder"},
      // A folder that is not empty cannot be replaced by a move.
      {"POST", "/move", R"({"from":"srcdir","to":"dir"})", 409, "Cannot replace dir: it is a folder that is not empty"},
      // A link that loops.
      {"GET", "?path=loop", "", 400, "Cannot follow the link loop: it leads in a loop"},
      {"GET", "/content?path=loop", "", 400, "Cannot follow the link loop: it leads in a loop"},
      {"GET", "/download?path=loop/x", "", 400, "Cannot follow the link loop: it leads in a loop"},
      {"PUT", "/content", R"({"path":"loop/x","content":"c"})", 400, "Cannot follow the link loop: it leads in a loop"},
      {"POST", "/sync-toggle", R"({"path":"loop"})", 400, "Cannot follow the link loop: it leads in a loop"},
      upload("?path=loop", "u.txt", 400, "Cannot follow the link loop: it leads in a loop"),
      // A name longer than the file system takes.
      {"PUT", "/content", fmt::format(R"({{"path":"{}","content":"c"}})", long_name), 400,
       "Invalid path: File name too long"},
      {"POST", "/move", fmt::format(R"({{"from":"a.txt","to":"{}"}})", long_name), 400,
       "Invalid path: File name too long"},
      upload("", long_name, 400, "Invalid path: File name too long"),
      upload("?replace=false", long_name, 400, "Invalid path: File name too long"),
  };
  FilesWorld world;
  plant_path_errors_world(world);
  const auto before = FilesWorld::tree(world.server_dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 80) + " " + c.body.substr(0, 80));
    const auto answer = world.send(c.method, c.target, c.body, c.type);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(FilesWorld::tree(world.server_dir()), before) << "nothing changed, no temporary file left";
  }
}

// A mount point inside the server folder: a move cannot cross it, and says
// so; a copy can.
TEST(FilePathErrorsTest, AMoveAcrossAMountPointIsRefusedWithASentence) {
  DRAVIK_RUN_IN_PRIVATE_MOUNTS();
  FilesWorld world;
  world.write("a.txt", "a");
  fs::create_directories(world.server_dir() / "mnt");
  auto mounted = ScopedMount::tmpfs_over(world.server_dir() / "mnt");
  ASSERT_TRUE(mounted) << mounted.error();
  const auto moved = world.post_json("/move", {{"from", "a.txt"}, {"to", "mnt/a.txt"}});
  EXPECT_EQ(moved.status, 409) << moved.body;
  EXPECT_EQ(moved.body, "Cannot move a.txt to mnt/a.txt: they lie on different file systems");
  EXPECT_EQ(read_file(world.server_dir() / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(world.server_dir() / "mnt/a.txt"));
  const auto copied = world.post_json("/copy", {{"from", "a.txt"}, {"to", "mnt/a.txt"}});
  EXPECT_EQ(copied.status, 200) << copied.body;
  EXPECT_EQ(read_file(world.server_dir() / "mnt/a.txt"), "a");
}

// An operator's folder bound inside the server folder: deleting a folder
// that holds it removes everything else and leaves what is mounted whole,
// naming it; the mount point itself is refused outright.
TEST(FilePathErrorsTest, ADeleteLeavesWhatIsMountedInsideWholeAndNamesIt) {
  DRAVIK_RUN_IN_PRIVATE_MOUNTS();
  FilesWorld world;
  const auto operator_folder = world.outside() / "shared";
  fs::create_directories(operator_folder);
  for (int i = 0; i < 5; ++i) std::ofstream(operator_folder / fmt::format("f{}.txt", i)) << "the operator's";
  const auto operator_files = FilesWorld::tree(operator_folder);
  world.write("data/world/level.dat", "level");
  fs::create_directories(world.server_dir() / "data/shared");
  auto mounted = ScopedMount::bind(operator_folder, world.server_dir() / "data/shared");
  ASSERT_TRUE(mounted) << mounted.error();

  const auto deleted = world.post_json("/delete", {{"path", "data"}});
  EXPECT_EQ(deleted.status, 409) << deleted.body;
  EXPECT_EQ(deleted.body,
            "Cannot remove all of data: data/shared is a mount point, left whole with the folders that hold it; "
            "unmount it first");
  EXPECT_EQ(FilesWorld::tree(operator_folder), operator_files);
  EXPECT_FALSE(fs::exists(world.server_dir() / "data/world"));

  const auto itself = world.post_json("/delete", {{"path", "data/shared"}});
  EXPECT_EQ(itself.status, 409) << itself.body;
  EXPECT_EQ(itself.body, "Cannot remove data/shared: it is a mount point; unmount it first");
  EXPECT_EQ(FilesWorld::tree(operator_folder), operator_files);
}

// The sync switch changes the instance's client manifest: one that cannot
// be read is said by its name, never by where the data folder lies.
TEST(FilePathErrorsTest, AManifestThatCannotBeReadIsNamedWithoutItsHostPath) {
  FilesWorld world;
  world.write("config/options.txt", "opts");
  fs::create_directories(world.server_dir().parent_path() / "bom.json");  // a folder where the file should be
  const auto answer = world.post_json("/sync-toggle", {{"path", "config/options.txt"}});
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_EQ(answer.body, "Could not read the client manifest (bom.json): it is not a regular file");
}

// A bom.json that is a link (a user of the host, or a game process, planted
// it) is an unreadable manifest of that name: neither a listing nor a sync
// switch reads, sets aside or writes the file it leads to.
TEST(FilePathErrorsTest, AManifestThatIsALinkIsNeverWrittenThrough) {
  FilesWorld world;
  world.write("config/options.txt", "opts");
  const auto outside = world.outside() / "notes";
  fs::create_directories(outside);
  { std::ofstream(outside / "notes.txt") << "the operator's notes"; }
  fs::create_symlink(outside / "notes.txt", world.server_dir().parent_path() / "bom.json");
  const auto before = FilesWorld::tree(outside);

  const auto listed = world.send("GET", "?path=");
  EXPECT_EQ(listed.status, 200) << listed.body;
  const auto toggled = world.post_json("/sync-toggle", {{"path", "config/options.txt"}});
  EXPECT_EQ(toggled.status, 500) << toggled.body;
  EXPECT_EQ(toggled.body, "Could not read the client manifest (bom.json): it is a symbolic link");
  EXPECT_EQ(FilesWorld::tree(outside), before);
  EXPECT_TRUE(fs::is_symlink(world.server_dir().parent_path() / "bom.json"));
}

}  // namespace
}  // namespace dravik::tests::files_test
