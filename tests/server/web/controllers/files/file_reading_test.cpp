// Listing, editor reads and downloads of an instance's server folder.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/export/bill_of_materials.hpp"
#include "server/services/manifest/instance_bom_store.hpp"
#include "tests/server/web/controllers/files/files_world.hpp"

namespace dravik::tests::files_test {
namespace {

// Plants files and links in a FilesWorld, asks the web server for them over HTTP, and compares the
// status, headers and body with what was planted. The listing tests also depend on the manifest
// store: a row added there through the world's shared state shows up as a flag on the listed file.
// Files and rows have to be in place before the request that is meant to show them. googletest
// builds a new fixture object for each test, so nothing planted by one test is seen by the next.
class FileReadingTest : public ::testing::Test {
 protected:
  // The row's path leaves out the config folder: the sorting test passes "a.toml" and expects the
  // flag on config/a.toml. A failed ASSERT here leaves only this helper, and the calling test goes
  // on.
  void add_synced_row(std::string path) {
    auto store = server::services::instance_bom_store(*world.state().bom_stores, *world.state().instances, world.id());
    ASSERT_TRUE(store->update([&](core::export_::BillOfMaterials& bom) {
      bom.configs.push_back({.path = std::move(path), .sha1 = "00", .file_size = 1, .download_url = std::nullopt});
      return true;
    }));
  }

  // Keeps the order of the answer, so a comparison with a vector checks order as well as content.
  // The listing is const, so "files" and each "path" must exist: operator[] on const JSON does not
  // add a missing key.
  std::vector<std::string> listed_paths(const nlohmann::json& listing) {
    std::vector<std::string> paths;
    for (const auto& file : listing["files"]) paths.push_back(file["path"].get<std::string>());
    return paths;
  }

  FilesWorld world;
};

// The answer has to be normalised, not echoed: for "?path=./" the current path is "" and the file
// is "a.txt", not "./a.txt".
TEST_F(FileReadingTest, TheServerFolderListsUnderEverySpellingOfItself) {
  world.write("a.txt", "a");
  for (const char* query : {"", "?path=", "?path=./", "?path=."}) {
    SCOPED_TRACE(query);
    const auto answer = world.send("GET", query);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["currentPath"], "");
    EXPECT_EQ(listed_paths(answer.json()), std::vector<std::string>{"a.txt"});
  }
}

TEST_F(FileReadingTest, EntriesAreSortedFlaggedAndListedUnderTheirOwnPaths) {
  world.write("config/a.toml", "x");
  world.write("config/b.toml", "y");
  world.write("config/readme.md", "z");
  // Left out of the listing while .hidden below stays in, so a leading dot alone does not hide a
  // file.
  world.write("config/.tmp.123", "half");
  world.write("config/.hidden", "h");
  world.write("config/Zeta.txt", "1");
  world.write("config/zeta.TXT", "2");
  fs::create_directories(world.server_dir() / "config/sub");
  fs::create_symlink(world.outside(), world.server_dir() / "config/out");
  fs::create_symlink(world.server_dir() / "config/sub", world.server_dir() / "config/sub_link");
  // The target is relative, so it resolves inside config, where nothing has that name; the link
  // must still be listed.
  fs::create_symlink("missing", world.server_dir() / "config/dangling");
  add_synced_row("a.toml");

  const auto answer = world.send("GET", "?path=config");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto listing = answer.json();
  EXPECT_EQ(listing["currentPath"], "config");
  std::map<std::string, nlohmann::json> by_name;
  for (const auto& file : listing["files"]) by_name[file["name"]] = file;
  EXPECT_FALSE(by_name.contains(".tmp.123"));
  // A link keeps its own path, so what the client does to it acts on the link.
  EXPECT_EQ(by_name["out"]["path"], "config/out");
  EXPECT_EQ(by_name["sub_link"]["path"], "config/sub_link");
  // The path is the link's own, but isDir is taken from the folder it leads to.
  EXPECT_TRUE(by_name["sub_link"]["isDir"]);
  EXPECT_EQ(by_name["dangling"]["path"], "config/dangling");
  // A name whose only dot is the leading one has no extension, hence null and no sync switch.
  EXPECT_TRUE(by_name[".hidden"]["extension"].is_null());
  EXPECT_FALSE(by_name[".hidden"]["canSyncConfig"]);
  struct Flags {
    const char* name;
    bool can_sync;
    bool synced;
  };
  // The two flags are independent: b.toml may be synced but has no row, a.toml has both, readme.md
  // neither.
  for (const auto& f : std::vector<Flags>{{"a.toml", true, true}, {"b.toml", true, false}, {"readme.md", false, false}}) {
    EXPECT_EQ(by_name[f.name]["canSyncConfig"], f.can_sync) << f.name;
    EXPECT_EQ(by_name[f.name]["isSyncedConfig"], f.synced) << f.name;
  }
  // Folders first; names equal but for case keep the folder's order, ahead of later names.
  const auto names = [&] {
    std::vector<std::string> all;
    for (const auto& file : listing["files"]) all.push_back(file["name"]);
    return all;
  }();
  ASSERT_GE(names.size(), 3u);
  EXPECT_TRUE(listing["files"][0]["isDir"]);
  const auto zeta = std::find(names.begin(), names.end(), "Zeta.txt");
  const auto zeta_lower = std::find(names.begin(), names.end(), "zeta.TXT");
  ASSERT_NE(zeta, names.end());
  // Either order passes, because the order in which a folder yields its entries is not specified.
  EXPECT_EQ(std::abs(zeta - zeta_lower), 1);
  // This tells a case-blind sort from a byte-wise one: by bytes 'Z' (0x5A) comes before 'r'
  // (0x72), which would put Zeta.txt ahead of readme.md.
  EXPECT_LT(std::find(names.begin(), names.end(), "readme.md"), std::min(zeta, zeta_lower));
}

// Rows are written as text, not through a JSON value: each name below must
// come out exactly as the JSON writer gives it (escaped, invalid bytes as U+FFFD).
TEST_F(FileReadingTest, RowsOfNamesThatNeedEscapingAreWrittenExactly) {
  struct Case {
    std::string name;
    // The expected text stops after the size, since the modification time differs on each run. The
    // closing comma makes sure the size is 1 and not a longer number starting with 1.
    std::string row;
  };
  const std::vector<Case> cases = {
      {"say \"hi\".txt", R"({"name":"say \"hi\".txt","path":"odd/say \"hi\".txt","isDir":false,"size":1,)"},
      {"back\\slash.cfg", R"({"name":"back\\slash.cfg","path":"odd/back\\slash.cfg","isDir":false,"size":1,)"},
      {"tab\there.json", R"({"name":"tab\there.json","path":"odd/tab\there.json","isDir":false,"size":1,)"},
      {"bell\x07.log", R"({"name":"bell\u0007.log","path":"odd/bell\u0007.log","isDir":false,"size":1,)"},
      {"caf\xc3\xa9.toml", "{\"name\":\"caf\xc3\xa9.toml\",\"path\":\"odd/caf\xc3\xa9.toml\",\"isDir\":false,\"size\":1,"},
      {"bad\xff.txt", "{\"name\":\"bad\xef\xbf\xbd.txt\",\"path\":\"odd/bad\xef\xbf\xbd.txt\",\"isDir\":false,\"size\":1,"},
      {"ext.t\xffx", "{\"name\":\"ext.t\xef\xbf\xbdx\",\"path\":\"odd/ext.t\xef\xbf\xbdx\",\"isDir\":false,\"size\":1,"},
  };
  for (const auto& c : cases) world.write("odd/" + c.name, "x");
  const auto answer = world.send("GET", "?path=odd");
  ASSERT_EQ(answer.status, 200) << answer.body;
  for (const auto& c : cases) {
    // Searches the raw body, because parsing would undo the escapes and hide a difference in how
    // they were written.
    EXPECT_NE(answer.body.find(c.row), std::string::npos) << c.row << "\nin " << answer.body;
  }
  const auto listing = answer.json();
  std::map<std::string, nlohmann::json> by_name;
  // Keys are the decoded names, so the file written with byte FF is found under U+FFFD.
  for (const auto& file : listing["files"]) by_name[file["name"]] = file;
  EXPECT_EQ(by_name["say \"hi\".txt"]["extension"], "txt");
  EXPECT_EQ(by_name["caf\xc3\xa9.toml"]["canSyncConfig"], true);
  EXPECT_EQ(by_name["caf\xc3\xa9.toml"]["isSyncedConfig"], false);
  EXPECT_EQ(by_name["bad\xef\xbf\xbd.txt"]["extension"], "txt");
  EXPECT_TRUE(by_name["ext.t\xef\xbf\xbdx"]["extension"].is_null()) << "an extension that is no UTF-8 is not shown";
  EXPECT_GT(by_name["bell\x07.log"]["modified"].get<std::uint64_t>(), 0u);
}

TEST_F(FileReadingTest, TheEditorReadsUtf8TextUpToTenMebibytes) {
  // Exactly 10485760 bytes is still accepted; one byte more, 10485761, is refused.
  world.write("exact.txt", std::string(10 * 1024 * 1024, 'a'));
  world.write("over.txt", std::string(10 * 1024 * 1024 + 1, 'a'));
  // Byte 89 cannot start a UTF-8 sequence, so the content fails as text whatever its extension.
  world.write("image.png", std::string("\x89PNG\r\n\x1a\n\xff", 9));
  world.write("ok.cfg", "motd=Hi\n");
  struct Case {
    const char* query;
    int status;
    std::string body_start;
  };
  // The path is required here, unlike in the listing, where leaving it out means the server
  // folder. "." names that folder, which is no file, hence 404. The size of 8 counts the newline
  // in "motd=Hi\n".
  const std::vector<Case> cases = {
      {"?path=ok.cfg", 200, R"({"path":"ok.cfg","content":"motd=Hi\n","size":8})"},
      {"?path=exact.txt", 200, R"({"path":"exact.txt")"},
      {"?path=over.txt", 400, "File size (10485761 bytes) exceeds maximum editable limit of 10 MiB"},
      {"?path=image.png", 400, "File content is binary or not valid UTF-8 text"},
      {"?path=missing.txt", 404, "File not found: missing.txt"},
      {"?path=.", 404, "File not found: ."},
      {"", 400, "Failed to deserialize query string: missing field `path`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto answer = world.send("GET", std::string("/content") + c.query);
    EXPECT_EQ(answer.status, c.status);
    // Compares only as much as the case gives, so exact.txt needs no 10 MiB expectation.
    EXPECT_EQ(answer.body.substr(0, c.body_start.size()), c.body_start);
  }
}

TEST_F(FileReadingTest, DownloadsStreamWithTypeAndEscapedNameAndAreAudited) {
  world.write("server.properties", "motd=Hi\n");
  world.write("notes.TXT", "n");
  world.write("we\"ird\\name.jar", "j");
  struct Case {
    std::string path;
    std::string type;
    // The name appears twice: quoted, with a backslash before each quote and backslash, and
    // percent-encoded, where they become %22 and %5C.
    std::string disposition;
  };
  const std::vector<Case> cases = {
      {"server.properties", "text/plain; charset=utf-8",
       "attachment; filename=\"server.properties\"; filename*=UTF-8''server.properties"},
      {"notes.TXT", "application/octet-stream", "attachment; filename=\"notes.TXT\"; filename*=UTF-8''notes.TXT"},
      {"we\"ird\\name.jar", "application/java-archive",
       "attachment; filename=\"we\\\"ird\\\\name.jar\"; filename*=UTF-8''we%22ird%5Cname.jar"},
  };
  // One client carries all the cases in turn, so each answer is read before the next request is
  // sent.
  RawClient client(world.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Encoded because a raw quote or backslash is not allowed in a request target.
    client.send(world.request_text("GET", "/download?path=" + percent_encoded(c.path)));
    const auto answer = parse_answer(client.read_response());
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.header("Content-Type"), c.type);
    EXPECT_EQ(answer.header("Content-Disposition"), c.disposition);
    EXPECT_EQ(answer.body, read_file(world.server_dir() / c.path));
  }
  const std::string audit = read_file(world.state().audit->path());
  EXPECT_NE(audit.find(fmt::format("Downloaded file 'server.properties' in instance '{}'", world.id())),
            std::string::npos);
  EXPECT_NE(audit.find(std::string(kUser)), std::string::npos) << audit;
  // Holds only while neither kUser nor anything else written to this log contains "admin".
  EXPECT_EQ(audit.find("admin"), std::string::npos) << "the signed-in user is named";
}

}  // namespace
}  // namespace dravik::tests::files_test
