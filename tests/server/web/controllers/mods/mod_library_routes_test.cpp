// The mods folder's routes over HTTP, by id and for the request's instance:
// which instance answers, the upload reader's refusals, and the files and
// the signed manifest each change leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fixtures/immutable_file.hpp"
#include "tests/fixtures/zip_builder.hpp"
#include "tests/server/web/controllers/mods/mods_app_fixture.hpp"

namespace dravik::tests {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Sends listing, upload, removal, enable, disable and side requests to a running application, then
// looks at the reply, the jars on disk and the rows of bom.json. Jars are laid down with
// put_mod_file and rows with seed_rows, separately, so a test can have a jar without a row or a
// row without a jar. The main fixture adds its two instances before start_signed_in; the legacy
// one adds none, and the empty id then stands for the server's own data directory. Two tests make
// a file or folder immutable to force a failure and skip themselves where the flag cannot be set.
constexpr std::string_view kNoFile = "No file uploaded (form field 'file')";
constexpr std::string_view kBadForm = "Error parsing `multipart/form-data` request";
constexpr std::string_view kNoBoundary = "Invalid `boundary` for `multipart/form-data` request";

class ModLibraryRoutesTest : public ModsAppFixture {
 protected:
  void SetUp() override {
    // alpha is the active instance (the smallest id); bravo answers to its ports.
    add_instance("alpha", "Alpha", 30001, 31001);
    add_instance("bravo", "Bravo", 30002, 31002);
    start_signed_in();
  }

  // The names the listing answers.
  std::vector<std::string> listed(const RawReply& reply) {
    std::vector<std::string> names;
    // A missing mods member reads as an empty list and a missing filename as an empty name, so
    // such a reply fails the matcher instead of throwing.
    for (const auto& mod : reply.json().value("mods", nlohmann::json::array())) names.push_back(mod.value("filename", ""));
    return names;
  }

  // Builds the body that the bulk-delete, disable and enable routes take: the single name a
  // becomes {"filenames":["a"]}.
  nlohmann::json filenames(std::vector<std::string> names) { return nlohmann::json{{"filenames", std::move(names)}}; }
};

TEST_F(ModLibraryRoutesTest, EachFormWorksOnItsInstance) {
  // Each instance holds one jar with a name of its own, so the listing tells which instance
  // answered, and a second name in it would show that two folders were mixed.
  put_mod_file("alpha", "a-only.jar");
  put_mod_file("bravo", "b-only.jar");
  const struct {
    std::string path;
    std::optional<std::string> host;
    std::string expected;
  } cases[] = {
      {"/api/instances/bravo/mods", "x", "b-only.jar"},
      {"/api/instances/alpha/mods", "x:31002", "a-only.jar"},    // by id, the Host does not count
      {"/api/mods", "play.example.com:31002", "b-only.jar"},     // external port
      {"/api/mods", "x:30002", "b-only.jar"},                    // internal port
      {"/api/mods", "bravo", "b-only.jar"},                      // host name naming the instance
      {"/api/mods", "nomatch.example.com", "a-only.jar"},        // nothing matches: the active instance
      {"/api/mods", std::nullopt, "a-only.jar"},                 // no Host: the active instance
      {"/api/mods", "caf\xc3\xa9:31002", "a-only.jar"},          // bytes past ASCII: as if absent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " Host " + c.host.value_or("<none>"));
    const auto reply = admin("GET", c.path, c.host);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_THAT(listed(reply), ElementsAre(c.expected));
  }
  const auto unknown = admin("GET", "/api/instances/nosuch/mods");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Instance not found: nosuch");
}

TEST_F(ModLibraryRoutesTest, UploadReaderRefusalsComeBeforeTheInstanceLookup) {
  // A well-formed upload, so a refusal in the cases that use it can come only from the id or the
  // query string.
  const auto file = multipart_body({{"file", "a.jar", "abc"}});
  // The order of the checks shows in the rows for nosuch: the same unknown id gives 400 while the
  // form or its file part is wrong, and 404 once a usable file is there. Field names are matched
  // by exact case, so File is refused just as jar is.
  const struct {
    const char* name;
    std::string path;
    std::string type;
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"no form", "/api/instances/alpha/mods/upload", "text/plain", "abc", 400, std::string(kNoBoundary)},
      {"form cut short", "/api/instances/alpha/mods/upload", multipart_type(),
       multipart_body({{"file", "a.jar", "abc"}}, false), 400, std::string(kBadForm)},
      {"no delimiter at all", "/api/mods/upload", multipart_type(), "garbage", 400, std::string(kBadForm)},
      {"field File", "/api/instances/alpha/mods/upload", multipart_type(), multipart_body({{"File", "a.jar", "abc"}}),
       400, std::string(kNoFile)},
      {"field jar", "/api/mods/upload-server", multipart_type(), multipart_body({{"jar", "a.jar", "abc"}}), 400,
       std::string(kNoFile)},
      {"unknown id, no file", "/api/instances/nosuch/mods/upload", multipart_type(),
       multipart_body({{"jar", "a.jar", "abc"}}), 400, std::string(kNoFile)},
      {"unknown id, no form", "/api/instances/nosuch/mods/upload-server", "text/plain", "abc", 400,
       std::string(kNoBoundary)},
      {"unknown id, file", "/api/instances/nosuch/mods/upload", multipart_type(), file, 404,
       "Instance not found: nosuch"},
      {"unknown id, server-side file", "/api/instances/nosuch/mods/upload-server", multipart_type(), file, 404,
       "Instance not found: nosuch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = admin("POST", c.path, "x", c.type, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.text);
  }
  // Here the form is good and the query is not: yes is no value for serverOnly, which takes true
  // in other tests, and origin may not be given twice.
  for (const char* path : {"/api/mods/upload?serverOnly=yes", "/api/instances/alpha/mods/upload?origin=a&origin=b"}) {
    const auto reply = admin("POST", path, "x", multipart_type(), file);
    EXPECT_EQ(reply.status, 400) << path;
    EXPECT_THAT(reply.body, StartsWith("Failed to deserialize query string: ")) << path;
  }
  // No upload to alpha got through, so not even its mods folder may have been made.
  EXPECT_FALSE(std::filesystem::exists(mods_dir("alpha")));
  EXPECT_THAT(incoming_left("alpha"), IsEmpty()) << "a refused upload leaves nothing waiting";
  EXPECT_FALSE(std::filesystem::exists(instance_dir("nosuch"))) << "an unknown id makes no folder";
}

// A delete while an upload's body is still coming: once the body is in, the
// upload hears the instance is gone, and nothing of it comes back on disk.
TEST_F(ModLibraryRoutesTest, UploadWhoseBodyOutlivesItsInstanceLeavesNothing) {
  // The cases share one application and run in order. Alpha is deleted in the first and bravo in
  // the second, so no instance folder is left for the check after the loop.
  const struct {
    const char* path;
    std::string id;
    std::string host;
  } cases[] = {
      {"/api/instances/alpha/mods/upload", "alpha", "x"},
      {"/api/mods/upload-server", "bravo", "x:31002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto reply = upload_across_delete(c.path, c.id, c.host);
    EXPECT_EQ(reply.status, 404) << reply.body;
    // The request form must name bravo as well, although its path carries no id. Its Host had
    // pointed to bravo, and the upload may not slide over to the legacy folder once bravo is gone.
    EXPECT_EQ(reply.body, "Instance not found: " + c.id);
  }
  EXPECT_THAT(instance_folders(), IsEmpty());
}

TEST_F(ModLibraryRoutesTest, UploadRecordsTheFirstFilePartAndASignedRow) {
  // The parts cover the choice of file: note is another field and is passed over, the first part
  // called file is stored, and the later one is dropped. A name that does not end in .jar gets it
  // appended, so example.zip becomes example.zip.jar.
  const auto reply = upload("/api/instances/alpha/mods/upload", {{"note", std::nullopt, "skipped"},
                                                                 {"file", "example.zip", "zip bytes"},
                                                                 {"file", "second.jar", "second"}});
  ASSERT_EQ(reply.status, 201) << reply.body;
  const auto view = reply.json();
  EXPECT_EQ(view.value("filename", ""), "example.zip.jar");
  EXPECT_EQ(view.value("origin", ""), "direct");
  EXPECT_EQ(view.value("side", ""), "both");
  // These bytes are no ZIP archive, yet an upload meant for players is stored as it came. The
  // archive check applies to server-side uploads.
  EXPECT_EQ(read_file(mods_dir("alpha") / "example.zip.jar"), "zip bytes");
  EXPECT_FALSE(has_mod_file("alpha", "second.jar")) << "only the first file part is taken";
  EXPECT_THAT(row_names("alpha"), ElementsAre("example.zip.jar"));
  EXPECT_TRUE(manifest_verifies("alpha"));

  // A file part that gives no file name is still accepted and is stored as upload.jar. Port 31002
  // sends it to bravo.
  const auto unnamed = upload("/api/mods/upload", {{"file", std::nullopt, "plain bytes"}}, "x:31002");
  ASSERT_EQ(unnamed.status, 201) << unnamed.body;
  EXPECT_EQ(unnamed.json().value("filename", ""), "upload.jar");
  EXPECT_EQ(read_file(mods_dir("bravo") / "upload.jar"), "plain bytes");
  EXPECT_THAT(row_names("bravo"), ElementsAre("upload.jar"));
  EXPECT_TRUE(manifest_verifies("bravo"));
  EXPECT_THAT(incoming_left("alpha"), IsEmpty());
  EXPECT_THAT(incoming_left("bravo"), IsEmpty());
}

TEST_F(ModLibraryRoutesTest, ServerSideUploadsStayOutOfTheManifest) {
  // Three ways lead to a server-side jar: the route, serverOnly=true, which wins over the origin
  // given beside it, and origin=server_custom. The origin is matched by exact case, so
  // Server_Custom is no server-side request; it ends as direct, for both sides, and gets a row.
  const struct {
    std::string path;
    std::string name;
    std::string origin;
    bool row;
  } cases[] = {
      {"/api/instances/alpha/mods/upload-server", "tool.jar", "server_custom", false},
      {"/api/instances/alpha/mods/upload?serverOnly=true&origin=curseforge", "flagged.jar", "server_custom", false},
      {"/api/instances/alpha/mods/upload?origin=server_custom", "custom.jar", "server_custom", false},
      {"/api/instances/alpha/mods/upload?origin=Server_Custom", "mixed.jar", "direct", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Server-side uploads are refused unless they are real archives. The case's name goes into the
    // content so that no two jars have the same bytes.
    const std::string jar = build_zip({{"Main.class", "bytes of " + c.name}});
    const auto reply = upload(c.path, {{"file", c.name, jar}});
    ASSERT_EQ(reply.status, 201) << reply.body;
    EXPECT_EQ(reply.json().value("origin", ""), c.origin);
    EXPECT_EQ(reply.json().value("side", ""), c.row ? "both" : "server");
    EXPECT_EQ(read_file(mods_dir("alpha") / c.name), jar);
    const auto rows = row_names("alpha");
    // The manifest carries over from one case to the next, so this looks for the case's own name
    // instead of comparing the whole list.
    EXPECT_EQ(std::ranges::find(rows, c.name) != rows.end(), c.row);
  }
}

TEST_F(ModLibraryRoutesTest, ServerSideUploadOfASharedNameIsRefused) {
  put_mod_file("alpha", "shared.jar", "the players' jar");
  seed_rows("alpha", {mod_row("shared.jar")});
  for (const char* path : {"/api/instances/alpha/mods/upload-server", "/api/mods/upload?serverOnly=true"}) {
    SCOPED_TRACE(path);
    // The upload is called shared, without an extension, so the clash with the seeded row shows up
    // only once the name has become shared.jar. The content is a real archive, which rules out a
    // refusal by the jar check.
    const auto reply = upload(path, {{"file", "shared", build_zip({{"Main.class", "server bytes"}})}});
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body, "shared.jar is already shared with players; remove it first");
    // The old and new bytes differ, so an overwrite would be noticed even though the file name
    // stays the same.
    EXPECT_EQ(read_file(mods_dir("alpha") / "shared.jar"), "the players' jar");
    EXPECT_THAT(row_names("alpha"), ElementsAre("shared.jar"));
    EXPECT_THAT(incoming_left("alpha"), IsEmpty());
  }
}

// A server-side upload must be a jar; one that states no version is answered
// with none.
TEST_F(ModLibraryRoutesTest, ServerSideUploadTakesOnlyJarsAndInventsNoVersion) {
  for (const char* path : {"/api/instances/alpha/mods/upload-server", "/api/mods/upload?serverOnly=true"}) {
    SCOPED_TRACE(path);
    const auto refused = upload(path, {{"file", "broken.jar", "not a jar"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "broken.jar is not a mod jar (not a ZIP archive).");
    EXPECT_FALSE(has_mod_file("alpha", "broken.jar"));
    EXPECT_THAT(incoming_left("alpha"), IsEmpty());
  }
  // An archive without fabric.mod.json has no title to offer, so the reply uses the file name
  // without its extension: bare.jar gives bare.
  const auto bare = upload("/api/instances/alpha/mods/upload-server", {{"file", "bare.jar", build_zip({{"a/B.class", "b"}})}});
  ASSERT_EQ(bare.status, 201) << bare.body;
  EXPECT_EQ(bare.json().value("title", ""), "bare");
  // Using at makes the test fail when the member is absent: the reply has to carry version with an
  // explicit null.
  EXPECT_TRUE(bare.json().at("version").is_null());
  const auto stated = upload("/api/instances/alpha/mods/upload-server",
                             {{"file", "stated.jar",
                               build_zip({{"fabric.mod.json", R"({"id":"stated","name":"Stated","version":"2.3.4"})"}})}});
  ASSERT_EQ(stated.status, 201) << stated.body;
  EXPECT_EQ(stated.json().value("title", ""), "Stated");
  EXPECT_EQ(stated.json().value("version", ""), "2.3.4");
  EXPECT_THAT(row_names("alpha"), IsEmpty());
}

TEST_F(ModLibraryRoutesTest, RemovalTakesTheJarItsDisabledCopyAndTheRow) {
  // On disk a.jar exists just as its disabled copy, while its row has the plain name. One delete
  // for a.jar has to find both.
  put_mod_file("alpha", "a.jar.disabled");
  seed_rows("alpha", {mod_row("a.jar"), mod_row("b.jar")});

  const auto removed = admin("DELETE", "/api/instances/alpha/mods/a.jar");
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  EXPECT_FALSE(has_mod_file("alpha", "a.jar.disabled"));
  EXPECT_THAT(row_names("alpha"), ElementsAre("b.jar"));
  EXPECT_TRUE(manifest_verifies("alpha"));

  // Port 31001 selects alpha, and b is taken as b.jar. That there was nothing to remove from disk
  // does not turn the answer into a 404.
  const auto by_host = admin("DELETE", "/api/mods/b", "x:31001");  // a row without a file
  EXPECT_EQ(by_host.status, 204) << by_host.body;
  EXPECT_THAT(row_names("alpha"), IsEmpty());

  // ghost.jar has neither a file nor a row, which is what separates this 404 from the 204 above.
  const auto missing = admin("DELETE", "/api/instances/alpha/mods/ghost.jar");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Mod not found");
  const auto unknown = admin("DELETE", "/api/instances/nosuch/mods/a.jar");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Instance not found: nosuch");
}

TEST_F(ModLibraryRoutesTest, BulkRemovalListsFilesThatStayAsFailed) {
  for (const char* name : {"a.jar", "stuck.jar", "keep.jar"}) put_mod_file("alpha", name);
  seed_rows("alpha", {mod_row("a.jar"), mod_row("stuck.jar"), mod_row("keep.jar")});

  // The good name stands first, so a route that deleted while reading the list would already have
  // removed a.jar when it met the empty name.
  const auto refused = admin_json("POST", "/api/instances/alpha/mods/bulk-delete", filenames({"a.jar", ""}));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "filename is required");
  EXPECT_TRUE(has_mod_file("alpha", "a.jar")) << "every name is checked before anything goes";

  // The guard lives to the end of the test, so stuck.jar cannot be unlinked while the route runs.
  // Without the flag the delete would succeed and the expected lists would be wrong, hence the
  // skip.
  ImmutableFile stuck(mods_dir("alpha") / "stuck.jar");
  if (!stuck.held()) GTEST_SKIP() << "the immutable flag needs root on a file system that has it";
  const auto reply = admin_json("POST", "/api/instances/alpha/mods/bulk-delete", filenames({"a", "stuck.jar", "ghost"}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  // A name that matches nothing counts as deleted here, where the single delete answers 404. Names
  // come back in full, so a is reported as a.jar and ghost as ghost.jar.
  EXPECT_EQ(reply.json(), (nlohmann::json{{"deleted", {"a.jar", "ghost.jar"}}, {"failed", {"stuck.jar"}}}));
  EXPECT_FALSE(has_mod_file("alpha", "a.jar"));
  EXPECT_TRUE(has_mod_file("alpha", "stuck.jar"));
  // The row of stuck.jar goes although its file had to stay, and keep.jar, which nobody named,
  // keeps its row.
  EXPECT_THAT(row_names("alpha"), ElementsAre("keep.jar"));
  EXPECT_TRUE(manifest_verifies("alpha"));

  // A body without filenames is taken as an empty list: the answer is 200 with both arrays present
  // and empty, not a refusal.
  const auto empty = admin_json("POST", "/api/instances/alpha/mods/bulk-delete", nlohmann::json::object());
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.json(), (nlohmann::json{{"deleted", nlohmann::json::array()}, {"failed", nlohmann::json::array()}}));
}

TEST_F(ModLibraryRoutesTest, DisableAndEnableRenameTheJarAndSetTheRow) {
  put_mod_file("alpha", "a.jar");
  seed_rows("alpha", {mod_row("a.jar")});

  // ghost.jar does not exist, and it is left out of changed without failing the request or holding
  // back a.jar.
  const auto disabled = admin_json("POST", "/api/instances/alpha/mods/disable", filenames({"a.jar", "ghost.jar"}));
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_EQ(disabled.json(), (nlohmann::json{{"changed", {"a.jar"}}}));
  EXPECT_FALSE(has_mod_file("alpha", "a.jar"));
  EXPECT_TRUE(has_mod_file("alpha", "a.jar.disabled"));
  EXPECT_FALSE(bom_on_disk("alpha")->mods.at(0).enabled);
  EXPECT_TRUE(manifest_verifies("alpha"));

  // The request says a and the file is a.jar.disabled at this moment, yet the reply reports the
  // plain name a.jar, the same as when it was disabled.
  const auto enabled = admin_json("POST", "/api/instances/alpha/mods/enable", filenames({"a"}));
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  EXPECT_EQ(enabled.json(), (nlohmann::json{{"changed", {"a.jar"}}}));
  EXPECT_TRUE(has_mod_file("alpha", "a.jar"));
  EXPECT_TRUE(bom_on_disk("alpha")->mods.at(0).enabled);
  EXPECT_TRUE(manifest_verifies("alpha"));

  const auto unknown = admin_json("POST", "/api/instances/nosuch/mods/enable", filenames({"a"}));
  EXPECT_EQ(unknown.status, 404);
}

TEST_F(ModLibraryRoutesTest, SideRoutes) {
  put_mod_file("alpha", "loose.jar");
  put_mod_file("alpha", "custom.jar");
  // The three jars differ in what is known of them: a.jar has a row but no file, custom.jar a
  // server_custom row and a file, loose.jar a file and no row. The last two both count as custom
  // server-side jars, so neither may be set to both.
  seed_rows("alpha", {mod_row("a.jar"), mod_row("custom.jar", "server_custom")});
  const std::string custom_refusal = "Custom server-side mods cannot be shared with clients as they are unverified";
  // An unknown mod is a 400 on these routes, while an unknown instance is a 404 as elsewhere.
  // Setting loose.jar to server is accepted because that is the side it already stands for.
  const struct {
    std::string path;
    std::string body;
    int status;
    std::string text;  // the refusal, or the side answered
  } cases[] = {
      {"/api/instances/alpha/mods/a.jar/side", R"({"side":"client"})", 200, "client"},
      {"/api/mods/a/side", R"({"side":"server"})", 200, "server"},
      {"/api/instances/alpha/mods/custom.jar/side", R"({"side":"both"})", 400, custom_refusal},
      {"/api/instances/alpha/mods/loose.jar/side", R"({"side":"both"})", 400, custom_refusal},
      {"/api/instances/alpha/mods/loose.jar/side", R"({"side":"server"})", 200, "server"},
      {"/api/instances/alpha/mods/nosuch/side", R"({"side":"server"})", 400, "Mod not found: nosuch"},
      {"/api/mods/nosuch/side", R"({"side":"client"})", 400, "Mod not found: nosuch"},
      {"/api/instances/nosuch/mods/a.jar/side", R"({"side":"client"})", 404, "Instance not found: nosuch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const auto reply = admin("PATCH", c.path, "x", "application/json", c.body);
    ASSERT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(reply.json().value("side", ""), c.text);
    } else {
      EXPECT_EQ(reply.body, c.text);
    }
  }
  const auto bom = bom_on_disk("alpha");
  ASSERT_TRUE(bom);
  // Row 0 is a.jar. The cases set it to client first and to server second, so their order decides
  // the value read here.
  EXPECT_EQ(bom->mods.at(0).side, core::export_::ModSide::server);
  EXPECT_THAT(row_names("alpha"), ElementsAre("a.jar", "custom.jar")) << "a loose jar set to server gets no row";
  EXPECT_TRUE(manifest_verifies("alpha"));

  const auto loose = admin_json("PATCH", "/api/instances/alpha/mods/loose.jar/side", {{"side", "server"}});
  EXPECT_EQ(loose.json().value("origin", ""), "server_custom");
  // Having no row, the jar gets an id made of server- and its file name.
  EXPECT_EQ(loose.json().value("id", ""), "server-loose.jar");
  // Sides are matched by exact case: server is accepted above, Server is not.
  EXPECT_EQ(admin_json("PATCH", "/api/mods/a.jar/side", {{"side", "Server"}}).status, 422);
  // Valid JSON naming no side is of the wrong shape, as a wrong name is.
  const auto null_side = admin_json("PATCH", "/api/mods/a.jar/side", {{"side", nullptr}});
  EXPECT_EQ(null_side.status, 422);
  // The column follows from the compact body {"side":null}: the colon is column 8 and null takes
  // columns 9 to 12, so the error points at its last letter.
  EXPECT_EQ(null_side.body, "Failed to deserialize the JSON body into the target type: invalid type: null, expected one "
                            "of `both`, `client`, `server` at line 1 column 12");
  // The text is valid JSON naming a valid side, so the content type alone causes this refusal.
  EXPECT_EQ(admin("PATCH", "/api/mods/a.jar/side", "x", "text/plain", R"({"side":"server"})").status, 415);
}

TEST_F(ModLibraryRoutesTest, FailedManifestSaveIs500OnEveryRoute) {
  for (const char* name : {"a.jar", "b.jar"}) put_mod_file("alpha", name);
  seed_rows("alpha", {mod_row("a.jar"), mod_row("b.jar")});
  // Kept to compare the manifest byte for byte after all the failed saves.
  const std::string before = read_file(bom_path("alpha"));
  // bom.json is replaced through a file beside it, which the folder now refuses.
  ImmutableFile folder(instance_dir("alpha"));
  if (!folder.held()) GTEST_SKIP() << "the immutable flag needs root on a file system that has it";
  const struct {
    const char* method;
    const char* path;
    nlohmann::json body;
  } cases[] = {
      {"DELETE", "/api/instances/alpha/mods/a.jar", nullptr},
      {"POST", "/api/instances/alpha/mods/bulk-delete", {{"filenames", {"a.jar"}}}},
      {"POST", "/api/instances/alpha/mods/disable", {{"filenames", {"a.jar"}}}},
      {"PATCH", "/api/instances/alpha/mods/a.jar/side", {{"side", "client"}}},
      {"PATCH", "/api/mods/b.jar/side", {{"side", "server"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // A null body marks the route that takes none, so the DELETE is sent without any JSON.
    const auto reply = c.body.is_null() ? admin(c.method, c.path) : admin_json(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, 500) << reply.body;
    // The flag guards the entries of the instance folder itself, not those of the mods folder
    // below it, so the jars could still be removed or renamed. Finding both in place shows that a
    // change whose manifest save fails leaves the files as they were.
    EXPECT_TRUE(has_mod_file("alpha", "a.jar"));
    EXPECT_TRUE(has_mod_file("alpha", "b.jar"));
  }
  EXPECT_EQ(read_file(bom_path("alpha")), before);
}

class LegacyModRoutesTest : public ModsAppFixture {
 protected:
  void SetUp() override { start_signed_in(); }
};

TEST_F(LegacyModRoutesTest, RequestFormWithoutInstancesWorksOnTheDataDirectory) {
  // The rest of the test depends on this: with an active instance, the request form would use that
  // instance's folder and the checks on the empty id would look in the wrong place.
  ASSERT_FALSE(state_.instances->active_instance());
  put_mod_file("", "legacy.jar");
  const auto listed = admin("GET", "/api/mods", std::nullopt);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.json().at("mods").at(0).value("filename", ""), "legacy.jar");

  // With no instance to match, the Host value makes no difference and the upload lands in the data
  // directory.
  const auto uploaded = upload("/api/mods/upload", {{"file", "added.jar", "added"}}, "anything:25565");
  ASSERT_EQ(uploaded.status, 201) << uploaded.body;
  EXPECT_EQ(read_file(mods_dir("") / "added.jar"), "added");
  // legacy.jar was put on disk without a row, so the manifest lists the upload alone.
  EXPECT_THAT(row_names(""), ElementsAre("added.jar"));
  EXPECT_TRUE(manifest_verifies(""));

  // A file without a row is enough for a 204, the reverse of removing a row without a file.
  EXPECT_EQ(admin("DELETE", "/api/mods/legacy.jar").status, 204);
  EXPECT_FALSE(has_mod_file("", "legacy.jar"));
  EXPECT_EQ(admin("GET", "/api/instances/alpha/mods").status, 404) << "the id form never falls back";
}

}  // namespace
}  // namespace dravik::tests
