// Save, create, delete, copy, move, upload and the sync switch: what each
// leaves on disk, in the manifest and in the audit log.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/digest.hpp"
#include "core/export/bill_of_materials.hpp"
#include "server/services/manifest/instance_bom_store.hpp"
#include "tests/fixtures/file_mode.hpp"
#include "tests/fixtures/text_checks.hpp"
#include "tests/server/web/controllers/files/files_world.hpp"

namespace dravik::tests::files_test {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;  // path, sha1

// Sends requests to one instance through FilesWorld, which is built afresh for each test, and
// compares three results: the files on disk, the manifest's config rows and the audit log.
class FileChangesTest : public ::testing::Test {
 protected:
  // Goes through the app's own bom_stores, so the tests seed and read the manifest that the routes
  // work on.
  std::shared_ptr<server::services::BomStore> store() {
    return server::services::instance_bom_store(*world.state().bom_stores, *world.state().instances, world.id());
  }
  // Replaces the config rows as a whole. Size and address are fillers, since rows() reads back
  // just path and sha1.
  void set_rows(const Rows& rows) {
    ASSERT_TRUE(store()->update([&](core::export_::BillOfMaterials& bom) {
      bom.configs.clear();
      for (const auto& [path, sha1] : rows) {
        bom.configs.push_back({.path = path, .sha1 = sha1, .file_size = 1, .download_url = std::nullopt});
      }
      return true;
    }));
  }
  // Keeps the manifest's order, so the comparisons in the tests also notice rows that were moved.
  Rows rows() {
    Rows out;
    const auto bom = store()->current();
    for (const auto& row : bom->configs) out.emplace_back(row.path, row.sha1);
    return out;
  }
  std::string audit() const { return read_file(world.state().audit->path()); }

  FilesWorld world;
};

TEST_F(FileChangesTest, SavingWritesWholeUpdatesTheSyncedRowAndAuditsTheUser) {
  // Rows name files relative to the config folder: "a.toml" stands for config/a.toml. "old" and
  // "keep" are no real digests, so a row that was updated is easy to tell from one left alone.
  set_rows({{"a.toml", "old"}, {"other.toml", "keep"}});
  struct Case {
    std::string path;
    std::string content;
    std::string written_as;  // relative to the server folder
    Rows rows_after;
  };
  const std::string sha_x = core::crypto::sha1_hex("x = 1\n");
  const std::string sha_y = core::crypto::sha1_hex("y");
  // The cases build on one another. Saving "x = 1\n" gives the row sha_x, and the backslash
  // spelling then gives it sha_y. On Linux a backslash is an ordinary character, so that save
  // makes a file of that very name in the server folder, while the row is found as if it were
  // config/a.toml. The last two files have no row and get none.
  const std::vector<Case> cases = {
      {"config/a.toml", "x = 1\n", "config/a.toml", {{"a.toml", sha_x}, {"other.toml", "keep"}}},
      {"config\\a.toml", "y", "config\\a.toml", {{"a.toml", sha_y}, {"other.toml", "keep"}}},
      {"server.properties", "motd=Hello\n", "server.properties", {{"a.toml", sha_y}, {"other.toml", "keep"}}},
      {"new/deep/empty.txt", "", "new/deep/empty.txt", {{"a.toml", sha_y}, {"other.toml", "keep"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = world.send("PUT", "/content", nlohmann::json{{"path", c.path}, {"content", c.content}}.dump());
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The whole object is compared, so an extra or missing field fails as well. The digest and the
    // size are those of the content as sent, with 0 bytes for the empty file.
    EXPECT_EQ(answer.json(), (nlohmann::json{{"path", c.path},
                                             {"sha1", core::crypto::sha1_hex(c.content)},
                                             {"size", c.content.size()},
                                             {"success", true}}));
    EXPECT_EQ(read_file(world.server_dir() / c.written_as), c.content);
    EXPECT_EQ(rows(), c.rows_after);
  }
  // A save must leave no temporary file behind in the server folder or beneath it.
  for (const auto& entry : fs::recursive_directory_iterator(world.server_dir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp.")) << entry.path();
  }
  EXPECT_NE(audit().find(fmt::format("[USER:alice] [file_save] Saved file 'config/a.toml' in instance '{}'", world.id())),
            std::string::npos)
      << audit();
}

TEST_F(FileChangesTest, AChangeOfServerPropertiesWaitsForThePropertiesLock) {
  world.write("server.properties", "motd=Old\n");
  // The lock is keyed by the folder's path, so the canonical form is used to meet the key the
  // route takes. The result stays in scope to the end of the test, which keeps the lock held
  // during both requests.
  auto held = world.state().instances->properties_locks()->lock(fs::canonical(world.server_dir()));
  ASSERT_TRUE(held);
  const auto saved = world.send("PUT", "/content", R"({"path":"server.properties","content":"motd=New\n"})");
  // The test holds the lock while it waits for the answer, so the route has to give up after a
  // while and say 409; waiting without end would hang here.
  EXPECT_EQ(saved.status, 409) << saved.body;
  EXPECT_EQ(read_file(world.server_dir() / "server.properties"), "motd=Old\n");
  EXPECT_EQ(world.send("PUT", "/content", R"({"path":"other.cfg","content":"x"})").status, 200)
      << "other files do not wait";
}

// A taken name is refused whether a file or a folder is asked for. Without is_dir a file is made,
// a null content makes it empty, and missing parent folders are created on the way.
TEST_F(FileChangesTest, CreatingRefusesWhatExistsAndMakesFilesAndFolders) {
  world.write("taken.txt", "mine");
  struct Case {
    nlohmann::json body;
    int status;
  };
  const std::vector<Case> cases = {
      {{{"path", "taken.txt"}, {"is_dir", true}}, 409},
      {{{"path", "taken.txt"}}, 409},
      {{{"path", "made/file.txt"}, {"content", "hi"}}, 200},
      {{{"path", "blank.txt"}, {"content", nullptr}}, 200},
      {{{"path", "folder/inner"}, {"is_dir", true}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    EXPECT_EQ(world.post_json("/create", c.body).status, c.status);
  }
  // Both refused requests named this file, so its text shows that neither replaced it.
  EXPECT_EQ(read_file(world.server_dir() / "taken.txt"), "mine");
  EXPECT_EQ(read_file(world.server_dir() / "made/file.txt"), "hi");
  EXPECT_EQ(read_file(world.server_dir() / "blank.txt"), "");
  EXPECT_TRUE(fs::is_directory(world.server_dir() / "folder/inner"));
  EXPECT_NE(audit().find("[USER:alice] [file_create] Created folder 'folder/inner'"), std::string::npos) << audit();
}

TEST_F(FileChangesTest, DeletingAFolderDropsTheRowsOfTheFilesItHeld) {
  world.write("config/mod/a.toml", "a");
  world.write("config/keep.toml", "k");
  world.write("plain/b.json", "b");
  // Files under config are listed from that folder (mod/a.toml), others from the server folder
  // (plain/b.json), and "config/mod" is the path of the deleted folder itself. Deleting config/mod
  // takes the first and last rows, deleting plain takes the third, and keep.toml remains.
  set_rows({{"mod/a.toml", "1"}, {"keep.toml", "2"}, {"plain/b.json", "3"}, {"config/mod", "4"}});
  // An empty path and "." both mean the server folder itself, which may not be deleted.
  for (const char* root : {"", "."}) {
    const auto refused = world.post_json("/delete", {{"path", root}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "Cannot delete server root directory");
  }
  EXPECT_EQ(world.post_json("/delete", {{"path", "missing"}}).body, "Path not found: missing");
  ASSERT_EQ(world.post_json("/delete", {{"path", "config/mod"}}).status, 200);
  ASSERT_EQ(world.post_json("/delete", {{"path", "plain"}}).status, 200);
  EXPECT_FALSE(fs::exists(world.server_dir() / "config/mod"));
  EXPECT_EQ(rows(), (Rows{{"keep.toml", "2"}}));
  EXPECT_NE(audit().find("[USER:alice] [file_delete] Deleted path 'plain'"), std::string::npos) << audit();
}

// A move changes the path in a row and keeps its sha1, because the bytes stay the same. For a
// folder, the rows of the files inside are renamed with it.
TEST_F(FileChangesTest, MovingRenamesRowsAlongAndRefusesAFolderIntoItself) {
  world.write("config/a.toml", "a");
  world.write("config/pack/p.toml", "p");
  world.write("config/pack/q.toml", "q");
  set_rows({{"a.toml", "1"}, {"pack/p.toml", "2"}, {"pack/q.toml", "3"}});
  struct Case {
    std::string from;
    std::string to;
    int status;
    Rows rows_after;
  };
  // Each case starts from the state the one before it left. Leaving config turns "b.toml" into
  // "other/b.toml", as rows outside that folder carry the path from the server folder. Renaming
  // config/pack turns "pack/p.toml" into "renamed/p.toml". The three refused moves repeat the rows
  // unchanged.
  const std::vector<Case> cases = {
      {"config/a.toml", "config/b.toml", 200, {{"b.toml", "1"}, {"pack/p.toml", "2"}, {"pack/q.toml", "3"}}},
      {"config/b.toml", "other/b.toml", 200, {{"other/b.toml", "1"}, {"pack/p.toml", "2"}, {"pack/q.toml", "3"}}},
      {"config/pack", "config/pack/deeper", 400, {{"other/b.toml", "1"}, {"pack/p.toml", "2"}, {"pack/q.toml", "3"}}},
      {"config/pack", "config/renamed", 200,
       {{"other/b.toml", "1"}, {"renamed/p.toml", "2"}, {"renamed/q.toml", "3"}}},
      {"other/b.toml", "other/b.toml", 400, {{"other/b.toml", "1"}, {"renamed/p.toml", "2"}, {"renamed/q.toml", "3"}}},
      {"missing", "x", 404, {{"other/b.toml", "1"}, {"renamed/p.toml", "2"}, {"renamed/q.toml", "3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    const auto answer = world.post_json("/move", {{"from", c.from}, {"to", c.to}});
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(rows(), c.rows_after);
  }
  EXPECT_EQ(read_file(world.server_dir() / "config/renamed/q.toml"), "q");
}

TEST_F(FileChangesTest, CopyingMergesFoldersAndNeverFollowsALinkOut) {
  world.write("src/a.txt", "a");
  world.write("src/sub/b.txt", "b");
  world.write("dst/a.txt", "old");
  world.write("dst/keep.txt", "keep");
  // One link leads out of the server folder and must be missing from the copy; the next one stays
  // inside and arrives with its target's bytes.
  fs::create_symlink(world.outside() / "secret.txt", world.server_dir() / "src/leak.txt");
  fs::create_symlink(world.server_dir() / "src/a.txt", world.server_dir() / "src/inner_link.txt");
  ::mkfifo((world.server_dir() / "src/pipe").c_str(), 0600);
  set_rows({{"a.toml", "1"}});
  // The source also holds a named pipe. Opening one for reading blocks until a writer appears, so
  // the copy has to pass over it for this request to be answered at all.
  ASSERT_EQ(world.post_json("/copy", {{"from", "src"}, {"to", "dst"}}).status, 200);
  // The merged folder has the new a.txt over the old one and still has keep.txt. The outward link
  // and the pipe are absent.
  EXPECT_EQ(FilesWorld::tree(world.server_dir() / "dst"),
            (std::vector<std::pair<std::string, std::string>>{{"a.txt", "a"},
                                                              {"inner_link.txt", "a"},
                                                              {"keep.txt", "keep"},
                                                              {"sub", "<dir>"},
                                                              {"sub/b.txt", "b"}}));
  // A folder copied into its own subfolder would keep meeting the files it has just written.
  EXPECT_EQ(world.post_json("/copy", {{"from", "src"}, {"to", "src/sub/again"}}).status, 400);
  // Opening the target for writing would empty the source, as both are the same file.
  EXPECT_EQ(world.post_json("/copy", {{"from", "src/a.txt"}, {"to", "src/a.txt"}}).status, 400);
  EXPECT_EQ(read_file(world.server_dir() / "src/a.txt"), "a") << "a file copied onto itself stays whole";
  EXPECT_EQ(world.post_json("/copy", {{"from", "nothing"}, {"to", "x"}}).body, "Source not found: nothing");
  EXPECT_EQ(rows(), (Rows{{"a.toml", "1"}}));
}

// A copy is a new file of the panel's user: it keeps the source's read,
// write and execute bits exactly, whatever the umask, and never its
// set-user-ID, set-group-ID or sticky bits, alone or inside a folder.
TEST_F(FileChangesTest, ACopyKeepsOnlyThePermissionBits) {
  struct Case {
    mode_t planted;
    mode_t copied;
  };
  // The expected mode is the planted one masked with 0777: 06755 loses 06000 and gives 0755, and
  // 01644 loses the sticky bit and gives 0644.
  const Case cases[] = {{06755, 0755}, {04777, 0777}, {02750, 0750}, {01644, 0644}, {0600, 0600}};
  // A umask takes bits away when a file is created: under 077, a file created with mode 0755 ends
  // up as 0700. The expected modes therefore hold under both masks only if the bits are set after
  // creation.
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    ScopedUmask umask(mask);
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{:o} under umask {:03o}", c.planted, mask));
      // Mode and mask make the name unique, for example m6755-22, so no target is left over from
      // an earlier round with a mode of its own.
      const std::string name = fmt::format("m{:o}-{:o}", c.planted, mask);
      world.write("src/" + name, "bytes");
      // chmod is not subject to the umask, so the mode can be planted exactly.
      ASSERT_EQ(::chmod((world.server_dir() / "src" / name).c_str(), c.planted), 0);
      // The system may drop a special bit during chmod, and the case would then prove nothing, so
      // the planted mode is checked first.
      ASSERT_EQ(mode_of(world.server_dir() / "src" / name), c.planted) << "planted as the game server can";
      const auto single = world.post_json("/copy", {{"from", "src/" + name}, {"to", "single/" + name}});
      ASSERT_EQ(single.status, 200) << single.body;
      EXPECT_EQ(mode_of(world.server_dir() / "single" / name), c.copied) << std::oct;
      const std::string folder = "tree-" + name;
      const auto tree = world.post_json("/copy", {{"from", "src"}, {"to", folder}});
      ASSERT_EQ(tree.status, 200) << tree.body;
      EXPECT_EQ(mode_of(world.server_dir() / folder / name), c.copied) << std::oct;
      EXPECT_EQ(read_file(world.server_dir() / folder / name), "bytes");
      // Leaves src without this round's file, so the next folder copy holds just the file under
      // test.
      fs::remove(world.server_dir() / "src" / name);
    }
  }
}

// The first request for a file adds its row and the next one removes it. Eligible names need an
// extension, whose case does not matter, and the path must lead to a file.
TEST_F(FileChangesTest, TheSyncSwitchAddsAndRemovesTheRow) {
  world.write("config/options.txt", "opts");
  world.write("config/sub/b.toml", "b");
  world.write("config/UPPER.TOML", "u");
  world.write("config/.toml", "");
  world.write("config/noext", "");
  fs::create_directories(world.server_dir() / "config/folder.toml");
  const auto on = world.post_json("/sync-toggle", {{"path", "config/options.txt"}});
  ASSERT_EQ(on.status, 200) << on.body;
  // The entry carries the path without "config/", and fileSize is the length of "opts", 4 bytes.
  EXPECT_EQ(on.json(), (nlohmann::json{{"synced", true},
                                       {"entry", {{"path", "options.txt"}, {"sha1", core::crypto::sha1_hex("opts")},
                                                  {"fileSize", 4}}}}));
  const auto off = world.post_json("/sync-toggle", {{"path", "config/options.txt"}});
  EXPECT_EQ(off.json(), (nlohmann::json{{"synced", false}, {"entry", nullptr}}));
  struct Case {
    const char* path;
    int status;
  };
  // ".toml" counts as a name without an extension, like "noext", so both give 400. The folder
  // called folder.toml passes as a name but is no file, hence 404.
  for (const auto& c : std::vector<Case>{{"config/sub/b.toml", 200},
                                         {"config/UPPER.TOML", 200},
                                         {"config/.toml", 400},
                                         {"config/noext", 400},
                                         {"config/folder.toml", 404}}) {
    EXPECT_EQ(world.post_json("/sync-toggle", {{"path", c.path}}).status, c.status) << c.path;
  }
  // options.txt is gone because it was switched off again; the refused paths added nothing.
  EXPECT_EQ(rows(), (Rows{{"sub/b.toml", core::crypto::sha1_hex("b")}, {"UPPER.TOML", core::crypto::sha1_hex("u")}}));
}

TEST_F(FileChangesTest, UploadsWriteEachPartUnderItsLastNameInsideTheFolder) {
  world.write("a_file", "x");
  struct Case {
    std::string query;
    // A part without a value for the name is sent with no file name.
    std::vector<std::pair<std::optional<std::string>, std::string>> parts;
    int status;
    nlohmann::json uploaded;
  };
  // The last component of the sent name is used: "../x.txt" is stored as x.txt. A last component
  // of ".." becomes "file", and a part without a name becomes "uploaded_file". Two parts named dup
  // are both reported, and the second one's content stays. A target that is a file gives 409, and
  // an upload without parts succeeds with an empty list.
  const std::vector<Case> cases = {
      {"", {{"one.txt", "1"}}, 200, {"one.txt"}},
      {"?path=up", {{"../x.txt", "x"}, {std::nullopt, "n"}, {"dup", "first"}, {"dup", "second"}}, 200,
       {"x.txt", "uploaded_file", "dup", "dup"}},
      {"?path=up", {{"folder/..", "dots"}}, 200, {"file"}},
      {"?path=a_file", {{"z.txt", "z"}}, 409, nullptr},
      {"?path=empty", {}, 200, nlohmann::json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto answer = world.send("POST", "/upload" + c.query, multipart(c.parts), kMultipartType);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 200) {
      EXPECT_EQ(answer.json()["uploaded"], c.uploaded);
    }
  }
  EXPECT_EQ(read_file(world.server_dir() / "one.txt"), "1");
  EXPECT_EQ(read_file(world.server_dir() / "up/x.txt"), "x");
  EXPECT_EQ(read_file(world.server_dir() / "up/dup"), "second");
  EXPECT_EQ(read_file(world.server_dir() / "up/file"), "dots");
  // This is where "../x.txt" would have landed, one step above the folder up.
  EXPECT_FALSE(fs::exists(world.server_dir() / "x.txt"));
  // A body that is not multipart is refused before there are any parts to store.
  EXPECT_EQ(world.send("POST", "/upload", "x", "text/plain").status, 400);
  for (const auto& entry : fs::recursive_directory_iterator(world.server_dir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp.")) << entry.path();
  }
}

// A restore replaces the whole instance folder: every file route of that
// instance answers the busy sentence meanwhile and changes nothing, while
// another operation (a clone reads the folder) leaves them open.
TEST_F(FileChangesTest, EveryFileRouteWaitsForARestore) {
  world.write("keep.txt", "keep");
  // One snapshot is enough for the loop, as neither the reads nor the refused writes may change
  // the tree.
  const auto before = FilesWorld::tree(world.server_dir());
  auto& registry = *world.state().instances;
  auto restore = registry.mark_operation(world.id(), server::instance::OperationKind::restore);
  ASSERT_TRUE(restore);
  // The type has a default, so the upload is the one case that has to name its own.
  struct Case {
    std::string method, target, body, type = "application/json";
  } cases[] = {
      {"GET", "?path=", ""},
      {"GET", "/content?path=keep.txt", ""},
      {"GET", "/download?path=keep.txt", ""},
      {"PUT", "/content", R"({"path": "keep.txt", "content": "changed"})"},
      {"POST", "/create", R"({"path": "new.txt", "content": "new"})"},
      {"POST", "/delete", R"({"path": "keep.txt"})"},
      {"POST", "/copy", R"({"from": "keep.txt", "to": "copy.txt"})"},
      {"POST", "/move", R"({"from": "keep.txt", "to": "moved.txt"})"},
      {"POST", "/sync-toggle", R"({"path": "keep.txt"})"},
      {"POST", "/upload", multipart({{"up.txt", "up"}}), std::string(kMultipartType)},
  };
  for (const auto& c : cases) {
    const auto answer = world.send(c.method, c.target, c.body, c.type);
    EXPECT_EQ(answer.status, 409) << c.method << " " << c.target << ": " << answer.body;
    // The status alone could come from another conflict, so the text has to name the restore as
    // the cause.
    EXPECT_TRUE(contains(answer.body, "Instance 'Alpha' is busy: restore in progress")) << answer.body;
  }
  EXPECT_EQ(FilesWorld::tree(world.server_dir()), before);

  // Released first, so that the clone's mark is the one in force below. One read and one write
  // then stand for the open routes.
  restore->release();
  auto clone = registry.mark_operation(world.id(), server::instance::OperationKind::clone);
  ASSERT_TRUE(clone);
  EXPECT_EQ(world.send("GET", "?path=").status, 200);
  EXPECT_EQ(world.send("PUT", "/content", R"({"path": "keep.txt", "content": "changed"})").status, 200);
}

}  // namespace
}  // namespace dravik::tests::files_test
