// The shader and resource pack routes of an instance over HTTP: answers,
// files and the signed manifest they leave behind.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "core/crypto/digest.hpp"
#include "tests/fixtures/fake_server_control.hpp"
#include "tests/fixtures/fake_upstream_process.hpp"
#include "tests/fixtures/zip_builder.hpp"
#include "tests/server/web/controllers/mods/mods_app_fixture.hpp"

namespace dravik::tests {
namespace {

namespace fs = std::filesystem;
using core::export_::PackEntry;

// An archive with a real pack.mcmeta, so the pack_format of 15 and the description "Sharp
// textures" expected further down can be read out of the file itself. The same bytes serve as
// upload, as file on disk and as canned download.
const std::string kResourcePack =
    build_zip({{"pack.mcmeta", R"({"pack": {"pack_format": 15, "description": "Sharp textures"}})"},
               {"assets/minecraft/textures/block/stone.png", "png"}});
const std::string kShaderPack = build_zip({{"shaders/shaders.properties", "version=1.2\n"}, {"shaders/final.fsh", "x"}});

// The one registered instance; tests of an unknown instance use "nosuch" instead. The base
// fixture's helpers take a std::string, hence the conversions at their calls.
constexpr std::string_view kId = "packs1";

// Runs the application against a fake upstream that answers for Modrinth from files on disk. Tests
// act through HTTP with admin, admin_json and upload, then check the result apart from the answer,
// by reading the pack folders and bom.json. GoogleTest builds a new fixture for each test, so no
// test sees another's rows or files.
class PacksRoutesTest : public ModsAppFixture {
 protected:
  // The order matters: the canned files exist before the fake upstream starts, and the upstream's
  // proxy address and authority file must be known before the application starts. A failed ASSERT
  // here keeps the test body from running.
  void SetUp() override {
    const fs::path canned = dir_ / "canned";
    // One version, V1, whose hashes and size are computed from kResourcePack, the very bytes
    // stored below as its download. A hand-written digest would stop matching as soon as the
    // archive changed. Its game version equals the 1.20.1 that add_instance gives the instance.
    const std::string versions = nlohmann::json::array({{
        {"id", "V1"}, {"project_id", "PaCkTeSt"}, {"name", "Faithful 1.0"}, {"version_number", "1.0"},
        {"changelog", ""}, {"url", ""}, {"game_versions", {"1.20.1"}}, {"loaders", {"minecraft"}},
        {"version_type", "release"}, {"dependencies", nlohmann::json::array()},
        {"files", {{{"hashes", {{"sha1", core::crypto::sha1_hex(kResourcePack)},
                                {"sha512", core::crypto::sha512_hex(kResourcePack)}}},
                    {"url", "https://cdn.modrinth.com/data/PaCkTeSt/versions/V1/faithful.zip"},
                    {"filename", "faithful.zip"}, {"primary", true}, {"size", kResourcePack.size()}}}},
    }}).dump();
    write(canned / "api.modrinth.com/v2/project/PaCkTeSt/version", versions);
    // The project's own path is already a directory, since it holds the `version` file, so the
    // project document lies inside it as index.json.
    write(canned / "api.modrinth.com/v2/project/PaCkTeSt/index.json",
          nlohmann::json{{"id", "PaCkTeSt"}, {"slug", "faithful-test"}, {"title", "Faithful Test"},
                         {"description", "A pack for tests"}, {"project_type", "resourcepack"},
                         {"author", "dravik"}, {"icon_url", ""}, {"versions", {"V1"}}}
              .dump());
    write(canned / "cdn.modrinth.com/data/PaCkTeSt/versions/V1/faithful.zip", kResourcePack);
    // This archive gets no project or version document, so it can be installed by its address but
    // not by a project id.
    write(canned / "cdn.modrinth.com/data/ShAdEr/versions/S1/shade.zip", kShaderPack);
    fs::create_directories(dir_ / "upstream");
    auto started = FakeUpstreamProcess::start(canned, dir_ / "upstream");
    ASSERT_TRUE(started) << started.error();
    upstream_ = std::make_unique<FakeUpstreamProcess>(std::move(*started));
    proxy_ = upstream_->proxy_url();

    // Writes instance.json into the data folder, which is why it comes before start_signed_in.
    add_instance(std::string(kId), "Packs", pick_free_port(), -1);
    // The application fetches https addresses that the fake answers, so its certificate checks
    // need the fake's authority in place of the system's.
    start_signed_in({}, {{"CURL_CA_BUNDLE", upstream_->authority_file().string()}});
  }

  // Creates missing parent folders and replaces an existing file. Binary mode keeps the archive
  // bytes exact, which the digest and content comparisons rely on.
  static void write(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }

  // `kind` is "shaderpacks" or "resourcepacks", a word that is at once the folder name, the route
  // segment and the key of the JSON listing.
  fs::path pack_dir(std::string_view kind) const { return instance_dir(std::string(kId)) / kind; }
  // Puts down a file without touching the manifest, so a test can have a file with no row. The
  // default content is not a zip archive and suits only tests that never read the pack.
  void put_pack(std::string_view kind, const std::string& name, std::string_view content = "zip") {
    write(pack_dir(kind) / name, content);
  }
  static std::string path(std::string_view rest) { return fmt::format("/api/instances/{}/{}", kId, rest); }

  // Replaces both pack lists, so an omitted row is gone, and leaves the other manifest fields as
  // they are. Going through the shared store gets the manifest signed, which verifies() needs
  // later.
  void seed(const std::vector<PackEntry>& shaders, const std::vector<PackEntry>& resources) {
    ASSERT_TRUE(store_of(std::string(kId))->update([&](core::export_::BillOfMaterials& bom) {
      bom.shaderpacks = shaders;
      bom.resourcepacks = resources;
      return true;
    }));
  }
  // Without `enforced` the field stays unset rather than false; names() shows both the same way.
  static PackEntry row(std::string filename, std::optional<bool> enforced = std::nullopt) {
    PackEntry entry;
    entry.filename = std::move(filename);
    entry.server_enforced = enforced;
    return entry;
  }

  // Reads bom.json rather than asking the routes, and marks an enforced row with a star:
  // row("A.zip", true) comes back as "A.zip*". A missing manifest gives an empty list, just as a
  // manifest without rows does.
  std::vector<std::string> names(std::string_view kind) const {
    std::vector<std::string> found;
    if (auto bom = bom_on_disk(std::string(kId))) {
      for (const auto& entry : kind == "shaderpacks" ? bom->shaderpacks : bom->resourcepacks) {
        found.push_back(entry.filename + (entry.server_enforced.value_or(false) ? "*" : ""));
      }
    }
    return found;
  }
  // False when there is no manifest at all, so it also proves that one was written.
  bool verifies() { return manifest_verifies(std::string(kId)); }

  // A pointer because the process can start only once SetUp has written the canned files; as a
  // member it stays alive through the test body.
  std::unique_ptr<FakeUpstreamProcess> upstream_;
};

TEST_F(PacksRoutesTest, AnInstanceWithoutPacksListsEmptyArraysAndAnUnknownOneIsNotFound) {
  for (const char* kind : {"shaderpacks", "resourcepacks"}) {
    const auto reply = admin("GET", path(kind));
    EXPECT_EQ(reply.status, 200) << reply.body;
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(reply.json(), (nlohmann::json{{kind, nlohmann::json::array()}}));
  }
  for (const auto& [method, route] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "shaderpacks"}, {"GET", "resourcepacks"}, {"DELETE", "resourcepacks/x.zip"},
           {"GET", "resourcepacks/server-pack"}}) {
    const auto reply = admin(method, "/api/instances/nosuch/" + route);
    EXPECT_EQ(reply.status, 404) << route;
    EXPECT_EQ(reply.body, "Instance not found: nosuch") << route;
  }
  // An empty object is refused with 400 by the install route of a known instance, so the 404 shows
  // that the instance is looked up before the required fields are checked.
  for (const auto& route : {"shaderpacks/install", "resourcepacks/server-pack"}) {
    const auto reply = admin_json("POST", fmt::format("/api/instances/nosuch/{}", route), nlohmann::json::object());
    EXPECT_EQ(reply.status, 404) << route;
    EXPECT_EQ(reply.body, "Instance not found: nosuch") << route;
  }
}

TEST_F(PacksRoutesTest, ListingShowsManifestRowsInOrderAndFillsMissingMetadata) {
  put_pack("resourcepacks", "b.zip", kResourcePack);
  // On disk but without a row: the listing must still have two entries, because it follows the
  // manifest and not the folder. The row gone.zip below is the opposite case, with no file to read
  // metadata from.
  put_pack("resourcepacks", "unlisted.zip", kResourcePack);
  PackEntry modrinth = row("b.zip");
  modrinth.origin = "modrinth";
  modrinth.slug = "bee";
  seed({row("s.zip")}, {modrinth, row("gone.zip")});

  const auto reply = admin("GET", path("resourcepacks"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto listed = reply.json().at("resourcepacks");
  ASSERT_EQ(listed.size(), 2u) << reply.body;
  EXPECT_EQ(listed[0]["filename"], "b.zip");
  // The seeded row had neither format nor description; both come from pack.mcmeta inside b.zip.
  EXPECT_EQ(listed[0]["packFormat"], 15);
  EXPECT_EQ(listed[0]["description"], "Sharp textures");
  EXPECT_EQ(listed[0]["projectUrl"], "https://modrinth.com/resourcepack/bee");
  EXPECT_EQ(listed[1]["filename"], "gone.zip");
  EXPECT_EQ(listed[1]["title"], "gone.zip");
  EXPECT_EQ(listed[1]["packFormat"], nullptr);
  EXPECT_EQ(admin("GET", path("shaderpacks")).json().at("shaderpacks")[0]["filename"], "s.zip");
  // The filled row was saved, signed.
  EXPECT_EQ(bom_on_disk(std::string(kId))->resourcepacks[0].pack_format, 15u);
  EXPECT_TRUE(verifies());
}

TEST_F(PacksRoutesTest, UploadRecordsThePackUnderItsSafeName) {
  // The "note" part comes first to show that the reader passes over other fields until it reaches
  // "file". The space in the file name becomes an underscore in the stored name.
  const auto reply = upload(path("resourcepacks/upload?title=Faithful&origin=direct"),
                            {{"note", std::nullopt, "skipped"}, {"file", "Faithful Pack.zip", kResourcePack}});
  ASSERT_EQ(reply.status, 201) << reply.body;
  const auto view = reply.json();
  EXPECT_EQ(view["filename"], "Faithful_Pack.zip");
  EXPECT_EQ(view["title"], "Faithful");
  EXPECT_EQ(view["packFormat"], 15);
  EXPECT_EQ(view["fileSize"], kResourcePack.size());
  EXPECT_EQ(view["sha1"], core::crypto::sha1_hex(kResourcePack));
  EXPECT_EQ(read_file(pack_dir("resourcepacks") / "Faithful_Pack.zip"), kResourcePack);
  EXPECT_EQ(names("resourcepacks"), (std::vector<std::string>{"Faithful_Pack.zip"}));
  EXPECT_TRUE(verifies());

  // A part without a file name is taken as "upload.jar", which a pack keeps as a zip.
  const auto unnamed = upload(path("shaderpacks/upload"), {{"file", std::nullopt, kShaderPack}});
  ASSERT_EQ(unnamed.status, 201) << unnamed.body;
  EXPECT_EQ(unnamed.json()["filename"], "upload.zip");
  EXPECT_TRUE(fs::exists(pack_dir("shaderpacks") / "upload.zip"));
  EXPECT_TRUE(verifies());
}

TEST_F(PacksRoutesTest, UploadRefusalsComeInTheReadersOrder) {
  const std::string missing = "No file uploaded (form field 'file')";
  // An empty `body` means only the status is compared. Field names are case-sensitive: "File"
  // counts as no file and gives 400 even for an unknown instance, while "file" gets as far as the
  // 404.
  const struct {
    std::string path;
    std::vector<FormPartSpec> parts;
    int status;
    std::string body;
  } cases[] = {
      // The body is read before the instance is looked up.
      {"/api/instances/nosuch/resourcepacks/upload", {{"File", "a.zip", kResourcePack}}, 400, missing},
      {"/api/instances/nosuch/resourcepacks/upload", {{"file", "a.zip", kResourcePack}}, 404,
       "Instance not found: nosuch"},
      {path("shaderpacks/upload"), {{"other", "a.zip", kShaderPack}}, 400, missing},
      {path("resourcepacks/upload?serverOnly=maybe"), {{"file", "a.zip", kResourcePack}}, 400,
       "Failed to deserialize query string: provided string was not `true` or `false`"},
      {path("resourcepacks/upload"), {{"file", "a.zip", "not a zip"}}, 400, ""},
  };
  for (const auto& c : cases) {
    const auto reply = upload(c.path, c.parts);
    EXPECT_EQ(reply.status, c.status) << c.path << ": " << reply.body;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.path;
    }
  }
  const auto not_form = admin("POST", path("resourcepacks/upload"), "x", "application/octet-stream", "bytes");
  EXPECT_EQ(not_form.status, 400);
  EXPECT_EQ(not_form.body, "Invalid `boundary` for `multipart/form-data` request");
  // Besides the missing closing boundary, the last 10 bytes are dropped: the part's line break and
  // 8 bytes of the archive, so the body ends in the middle of the file.
  const std::string unclosed = multipart_body({{"file", "a.zip", kResourcePack}}, false);
  const auto cut = admin("POST", path("resourcepacks/upload"), "x", multipart_type(),
                         std::string_view(unclosed).substr(0, unclosed.size() - 10));
  EXPECT_EQ(cut.status, 400);
  EXPECT_EQ(cut.body, "Error parsing `multipart/form-data` request");
  EXPECT_FALSE(fs::exists(pack_dir("resourcepacks") / "a.zip"));
  // A refused upload need not create bom.json, so a missing manifest counts as one without rows.
  EXPECT_EQ(bom_on_disk(std::string(kId)).value_or(core::export_::BillOfMaterials{}).resourcepacks.size(), 0u);
}

TEST_F(PacksRoutesTest, UploadWhoseBodyOutlivesItsInstanceLeavesNothing) {
  const std::string id(kId);
  // The instance is deleted while half of the body is still to come. The rest of the request must
  // not bring its folder back, and as it was the only instance, the instances folder has to end up
  // empty.
  const auto reply = upload_across_delete("/api/instances/" + id + "/resourcepacks/upload", id);
  EXPECT_EQ(reply.status, 404) << reply.body;
  EXPECT_EQ(reply.body, "Instance not found: " + id);
  EXPECT_THAT(instance_folders(), ::testing::IsEmpty());
}

TEST_F(PacksRoutesTest, InstallFromModrinthOrAnAddress) {
  // With no versionId the route picks the version itself, here V1. The file name comes from the
  // version document, the slug in projectUrl from the project document.
  const auto modrinth = admin_json("POST", path("resourcepacks/install"), {{"projectId", "PaCkTeSt"}});
  ASSERT_EQ(modrinth.status, 201) << modrinth.body;
  EXPECT_EQ(modrinth.json()["filename"], "faithful.zip");
  EXPECT_EQ(modrinth.json()["origin"], "modrinth");
  EXPECT_EQ(modrinth.json()["version"], "1.0");
  EXPECT_EQ(modrinth.json()["projectUrl"], "https://modrinth.com/resourcepack/faithful-test");
  EXPECT_EQ(read_file(pack_dir("resourcepacks") / "faithful.zip"), kResourcePack);

  // "My Shade" is both made safe and given the missing extension, ending as "My_Shade.zip"; the
  // address is recorded as sent.
  const auto address = admin_json(
      "POST", path("shaderpacks/install"),
      {{"downloadUrl", "https://cdn.modrinth.com/data/ShAdEr/versions/S1/shade.zip"}, {"filename", "My Shade"}});
  ASSERT_EQ(address.status, 201) << address.body;
  EXPECT_EQ(address.json()["filename"], "My_Shade.zip");
  EXPECT_EQ(address.json()["downloadUrl"], "https://cdn.modrinth.com/data/ShAdEr/versions/S1/shade.zip");
  EXPECT_EQ(read_file(pack_dir("shaderpacks") / "My_Shade.zip"), kShaderPack);
  EXPECT_EQ(names("resourcepacks"), (std::vector<std::string>{"faithful.zip"}));
  EXPECT_EQ(names("shaderpacks"), (std::vector<std::string>{"My_Shade.zip"}));
  EXPECT_TRUE(verifies());
}

TEST_F(PacksRoutesTest, InstallRefusals) {
  // Bodies are raw text because a JSON object could not hold a repeated key or a cut-off brace.
  // Broken syntax gives 400, but well-formed JSON of the wrong shape gives 422. Project "x" has no
  // canned document and ends in 502, while a known project with an unknown version is a plain 400.
  // An empty `text` checks the status alone.
  const struct {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"{}", 400, "projectId or (downloadUrl and filename) is required"},
      {R"({"filename": "a.zip"})", 400, "projectId or (downloadUrl and filename) is required"},
      {R"({"projectId": "x", "origin": "CurseForge"})", 400,
       "downloadUrl and filename are required for curseforge pack installation"},
      {R"({"projectId": "x", "versionId": "nope"})", 502, ""},
      {R"({"projectId": "PaCkTeSt", "versionId": "nope"})", 400, "No matching pack version found"},
      {R"({"downloadUrl": "https://evil.example/p.zip", "filename": "p.zip"})", 400, ""},
      {R"({"projectId": 5})", 422, ""},
      {R"({"projectId": "a", "projectId": "b"})", 422, ""},
      {"{", 400, ""},
  };
  for (const auto& c : cases) {
    const auto reply = admin("POST", path("resourcepacks/install"), "x", "application/json", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << ": " << reply.body;
    if (!c.text.empty()) {
      EXPECT_EQ(reply.body, c.text) << c.body;
    }
  }
  // "{}" sent as JSON would get 400, so 415 shows that the content type is judged before the body.
  const auto untyped = admin("POST", path("resourcepacks/install"), "x", "text/plain", "{}");
  EXPECT_EQ(untyped.status, 415);
  EXPECT_EQ(untyped.body, "Expected request with `Content-Type: application/json`");
  EXPECT_TRUE(names("resourcepacks").empty());
}

TEST_F(PacksRoutesTest, DeleteRemovesTheFileAndRowsOfTheSafeName) {
  put_pack("shaderpacks", "file-only.zip");
  put_pack("shaderpacks", "My_Pack.zip");
  put_pack("resourcepacks", "both.zip");
  // Together with the files above this covers a file without a row, a row without a file, and
  // both; either one is enough for a delete to succeed.
  seed({row("row-only.zip"), row("My_Pack.zip")}, {row("both.zip")});

  // Names are made safe before the lookup: "row-only" finds row-only.zip, and "My%20Pack" decodes
  // to "My Pack" and finds My_Pack.zip. The order counts for both.zip: the 404 under shaderpacks
  // must leave the resource pack in place for the last row to delete.
  const struct {
    std::string route;
    int status;
    std::string body;
  } cases[] = {
      {"shaderpacks/file-only.zip", 204, ""},
      {"shaderpacks/row-only", 204, ""},
      {"shaderpacks/My%20Pack", 204, ""},
      {"shaderpacks/both.zip", 404, "Pack not found"},  // the other kind's
      {"shaderpacks/nothing.zip", 404, "Pack not found"},
      {"resourcepacks/both.zip", 204, ""},
  };
  for (const auto& c : cases) {
    const auto reply = admin("DELETE", path(c.route));
    EXPECT_EQ(reply.status, c.status) << c.route << ": " << reply.body;
    EXPECT_EQ(reply.body, c.body) << c.route;
  }
  EXPECT_FALSE(fs::exists(pack_dir("shaderpacks") / "file-only.zip"));
  EXPECT_FALSE(fs::exists(pack_dir("shaderpacks") / "My_Pack.zip"));
  EXPECT_FALSE(fs::exists(pack_dir("resourcepacks") / "both.zip"));
  EXPECT_TRUE(names("shaderpacks").empty());
  EXPECT_TRUE(names("resourcepacks").empty());
  EXPECT_TRUE(verifies());
}

TEST_F(PacksRoutesTest, ServerPackChoosesEnforcedPacksInTheOrderGiven) {
  // The enforced shader must stay out of every answer and keep its star throughout, since these
  // routes concern resource packs only.
  seed({row("shader.zip", true)}, {row("A.zip", true), row("B.zip"), row("C.zip")});
  const auto before = admin("GET", path("resourcepacks/server-pack"));
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.json()["serverResourcePack"]["filename"], "A.zip");
  EXPECT_EQ(before.json()["serverResourcePacks"].size(), 1u);

  // Each case starts from the rows the previous one left, so they cannot be reordered. Chosen
  // packs move to the front in the order given and the rest keep theirs: from A, B, C, choosing B,
  // A and an unknown name gives B*, A*, C. A `filenames` list wins over `filename`, and null falls
  // back to it. Choosing nothing, by an empty or unknown name or an empty object, clears the marks
  // without moving a row.
  const struct {
    nlohmann::json body;
    std::vector<std::string> rows;
    nlohmann::json first;
  } cases[] = {
      {{{"filenames", {"B.zip", "A.zip", "nope.zip"}}}, {"B.zip*", "A.zip*", "C.zip"}, "B.zip"},
      {{{"filename", "C.zip"}, {"filenames", {"A.zip"}}}, {"A.zip*", "B.zip", "C.zip"}, "A.zip"},
      {{{"filename", "C.zip"}, {"filenames", nullptr}}, {"C.zip*", "A.zip", "B.zip"}, "C.zip"},
      {{{"filename", "c.zip"}}, {"C.zip", "A.zip", "B.zip"}, nullptr},  // case matters
      {{{"filenames", {"A.zip"}}}, {"A.zip*", "C.zip", "B.zip"}, "A.zip"},
      {{{"filename", ""}}, {"A.zip", "C.zip", "B.zip"}, nullptr},
      {{{"filenames", {"B.zip"}}}, {"B.zip*", "A.zip", "C.zip"}, "B.zip"},
      {nlohmann::json::object(), {"B.zip", "A.zip", "C.zip"}, nullptr},
  };
  for (const auto& c : cases) {
    const auto reply = admin_json("POST", path("resourcepacks/server-pack"), c.body);
    // Stops the test at the first failure, because later cases depend on the order this one should
    // have left.
    ASSERT_EQ(reply.status, 200) << c.body.dump() << ": " << reply.body;
    EXPECT_EQ(reply.json()["success"], true);
    const auto first = reply.json()["serverResourcePack"];
    // With nothing chosen the answer holds null, and looking up a key in a constant null value
    // would throw.
    EXPECT_EQ(first.is_null() ? nlohmann::json() : first["filename"], c.first) << c.body.dump();
    EXPECT_EQ(names("resourcepacks"), c.rows) << c.body.dump();
    EXPECT_EQ(names("shaderpacks"), (std::vector<std::string>{"shader.zip*"}));
    EXPECT_TRUE(verifies()) << c.body.dump();
  }
  // A number in the list, a repeated key and a string in place of the list are all valid JSON
  // syntax, hence 422 and not 400.
  for (const auto& bad : {R"({"filenames": [1]})", R"({"filename": "a", "filename": "b"})", R"({"filenames": "A.zip"})"}) {
    const auto reply = admin("POST", path("resourcepacks/server-pack"), "x", "application/json", bad);
    EXPECT_EQ(reply.status, 422) << bad << ": " << reply.body;
  }
}

}  // namespace
}  // namespace dravik::tests
