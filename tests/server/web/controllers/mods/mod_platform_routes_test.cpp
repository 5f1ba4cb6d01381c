// Platform search and listings, mod installs and modpack installs over HTTP,
// in both route forms, against the canned platforms of the fake upstream.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto/digest.hpp"
#include "core/export/bom_reader.hpp"
#include "core/model/instance_config.hpp"
#include "tests/fixtures/fake_upstream_process.hpp"
#include "tests/fixtures/zip_builder.hpp"
#include "tests/server/web/controllers/mods/mods_app_fixture.hpp"

namespace dravik::tests {
namespace {

using nlohmann::json;

// Runs platform search, version listings, mod installs and modpack installs against a fake
// upstream process, so that replies can be compared with fixed text. Each test first calls
// start(), which copies the canned answers, adds a modpack, registers the instances, launches the
// upstream, starts the application behind its proxy and logs in as admin. Table tests send their
// requests and compare status and body, several of them under both route prefixes. Install tests
// also look into the mods folder and check the signature of bom.json, and the upstream's log shows
// whether a request got as far as CurseForge.
const std::filesystem::path kPlatformCanned = std::filesystem::path(DRAVIK_FIXTURES_DIR) / "platform_canned";
// This path serves twice: below the CDN's folder in the canned answers it finds the jar's bytes,
// and behind the CDN's host it forms the download address.
constexpr std::string_view kModrinthJar = "data/DrAvTeSt/versions/VeRsIoN1/dravik-test-mod-1.0.0.jar";
constexpr std::string_view kForgeJarUrl = "https://edge.forgecdn.net/files/2001/1/dravik-test-cf-1.0.0.jar";
// The instance routes answer with the short notice, the request form with the long one.
constexpr std::string_view kShortNotice = "CurseForge API key not configured on the server.";
constexpr std::string_view kLongNotice =
    "CurseForge API key not configured on the server. Add one in the Settings tab (or set "
    "TOVRIN_CURSEFORGE_API_KEY) to search CurseForge.";

// The prefixes of the two route forms: by instance id, and for the request's instance.
const std::vector<std::string> kForms = {"/api/instances/alpha/mods", "/api/mods"};

class ModPlatformRoutesTest : public ModsAppFixture {
 protected:
  // Two instances (alpha active, as the smaller id) unless `with_instances`
  // is false; platforms served by the fake upstream from the canned answers
  // plus a modpack; `startup_key` as CURSEFORGE_API_KEY at start-up.
  void start(bool with_instances = true, std::optional<std::string> startup_key = "canned-key") {
    std::filesystem::copy(kPlatformCanned, canned_.path(), std::filesystem::copy_options::recursive);
    add_modpack();
    if (with_instances) {
      add_instance("alpha", "Alpha", 30101, 31101);
      add_instance("bravo", "Bravo", 30102, 31102);
    }
    auto started = FakeUpstreamProcess::start(canned_.path(), upstream_work_.path());
    ASSERT_TRUE(started) << started.error();
    upstream_.emplace(std::move(*started));
    proxy_ = upstream_->proxy_url();
    // The upstream signs its https certificates with an authority of its own. CURL_CA_BUNDLE makes
    // curl accept it; without it the application's requests would fail the certificate check.
    std::map<std::string, std::string> env{{"CURL_CA_BUNDLE", upstream_->authority_file().string()}};
    // With nullopt the variable is left out altogether instead of being set to an empty string,
    // which gives a start without a key.
    if (startup_key) env["CURSEFORGE_API_KEY"] = *startup_key;
    start_app(env);
    // A fatal failure inside start_app leaves just that function, so without this check the login
    // would go on against an application that may not be running.
    if (HasFatalFailure()) return;
    std::string password = read_file(dir_ / "data/initial-admin-password");
    // The file's last character does not belong to the password and is cut off before the login.
    password.pop_back();
    auto login = call("POST", "/api/auth/login", json{{"username", "admin"}, {"password", password}});
    ASSERT_EQ(login.status, 200) << login.text;
    token_ = login.body.at("token").get<std::string>();
  }

  // Project "PaCk": one version whose .mrpack lists the canned Modrinth jar,
  // a jar no host serves and a config file.
  void add_modpack() {
    // The index has to state hashes and a size that agree with what the fake CDN serves, so they
    // are computed from the very bytes of the canned jar.
    const std::string jar = read_file(canned_ / "cdn.modrinth.com" / kModrinthJar);
    // Builds one entry of the index from a path, an address and the content it claims to have. For
    // the entries that are not served, the content is needed just for the hashes and the size.
    const auto listed = [](std::string path, std::string url, std::string_view content) {
      return json{{"path", path},
                  {"hashes", {{"sha1", core::crypto::sha1_hex(content)}, {"sha512", core::crypto::sha512_hex(content)}}},
                  {"downloads", json::array({url})},
                  {"fileSize", content.size()}};
    };
    // Of the three entries the first can be downloaded, the second has no file behind its address
    // and must be reported as failed, and the third lies outside mods/ and must be counted in
    // neither number.
    const json index = {
        {"formatVersion", 1},
        {"game", "minecraft"},
        {"files", json::array({listed("mods/dravik-test-mod-1.0.0.jar", fmt::format("https://cdn.modrinth.com/{}", kModrinthJar), jar),
                               listed("mods/missing.jar", "https://cdn.modrinth.com/data/none/missing.jar", "gone"),
                               listed("config/a.toml", "https://cdn.modrinth.com/data/none/a.toml", "a=1")})},
        {"dependencies", {{"minecraft", "1.20.1"}}}};
    const std::string archive = build_zip({{"modrinth.index.json", index.dump(), true}});
    canned_.write("cdn.modrinth.com/data/PaCk/versions/PV1/pack.mrpack", archive);
    // The archive has to be finished before this listing, because its hashes and size go into the
    // version's file entry.
    const json versions = json::array({json{
        {"id", "PV1"}, {"project_id", "PaCk"}, {"name", "Pack 1"}, {"version_number", "1.0"}, {"url", ""},
        {"game_versions", {"1.20.1"}}, {"loaders", {"fabric"}}, {"dependencies", json::array()},
        {"files", json::array({json{{"hashes", {{"sha1", core::crypto::sha1_hex(archive)},
                                                 {"sha512", core::crypto::sha512_hex(archive)}}},
                                    {"url", "https://cdn.modrinth.com/data/PaCk/versions/PV1/pack.mrpack"},
                                    {"filename", "pack.mrpack"}, {"primary", true}, {"size", archive.size()}}})}}});
    // Canned answers are laid out as host and then path, so this file becomes the reply to the
    // version listing of project PaCk.
    canned_.write("api.modrinth.com/v2/project/PaCk/version", versions.dump());
  }

  // Saves the key in the settings of the running application. A fatal failure in here ends just
  // this function, which is why the callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void set_configured_key(const std::string& key) {
    ASSERT_TRUE(state_.config->update_server_config([&](auto& config) { config.curseforge_api_key = key; }));
  }

  // The default host x names no instance, so the request form goes to the active one, alpha, or to
  // the legacy folder when there are no instances. Passing nullopt sends no Host at all.
  RawReply install(std::string_view path, const json& body, std::optional<std::string> host = "x") {
    return admin_json("POST", path, body, std::move(host));
  }

  // The manifest as written ("" for the legacy server's), which openssl must
  // find signed by the server.
  core::export_::BillOfMaterials manifest_of(const std::string& id) {
    auto bom = bom_on_disk(id);
    // Fatal assertions cannot be used in a function that returns a value. A missing manifest is
    // recorded as a failure and an empty one returned, so a caller that expects rows fails on its
    // own count too.
    EXPECT_TRUE(bom) << "no bom.json for '" << id << "'";
    if (!bom) return {};
    EXPECT_TRUE(openssl_verifies(*bom, dir_)) << id << "'s bom.json is not signed by the server";
    return *bom;
  }

  std::vector<std::string> mod_files(const std::string& id) const {
    std::vector<std::string> names;
    std::error_code ignored;
    // With an error code the iterator for a missing folder is already at its end instead of
    // throwing. Tests that expect no installs depend on that, as the folder may never have been
    // made.
    for (const auto& entry : std::filesystem::directory_iterator(mods_dir(id), ignored)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified; sorting lets the expected lists be written in order of name.
    std::ranges::sort(names);
    return names;
  }

  // Counts the log lines that mention the CurseForge API host. Downloads from its CDN use another
  // host and are not included.
  std::size_t curseforge_requests() const {
    const auto lines = upstream_->log_lines();
    return std::ranges::count_if(lines, [](const std::string& line) { return line.find("api.curseforge.com") != std::string::npos; });
  }

  // A copy of the canned answers, so a test can add an answer or delete one without touching the
  // fixtures folder.
  TempDir canned_;
  TempDir upstream_work_;
  // Optional because the process starts in start(), once the canned files are in place. Members
  // are destroyed in reverse order, so the process goes before the two folders it was given.
  std::optional<FakeUpstreamProcess> upstream_;
};

// One expected reply. Prefix is for bodies whose end is not pinned down, such as the text that
// follows "API returned HTTP 404: ".
struct Expect {
  std::string target;  // below a form's prefix
  int status;
  std::string text;    // the whole body, or its start when `prefix`
  bool prefix = false;
};

// The checks are not fatal, so a loop over a table goes on after a bad row, and the path in the
// message says which row it was.
void expect_reply(const RawReply& reply, const Expect& expected, const std::string& path) {
  EXPECT_EQ(reply.status, expected.status) << path << ": " << reply.body;
  if (expected.prefix) {
    EXPECT_TRUE(reply.body.starts_with(expected.text)) << path << ": " << reply.body;
  } else {
    EXPECT_EQ(reply.body, expected.text) << path;
  }
}

TEST_F(ModPlatformRoutesTest, SearchAndListingsAnswerAlikeInBothForms) {
  start();
  // The instance form takes its key from the settings and the request form from start-up. Both
  // have to hold one for the same table to fit both forms.
  ASSERT_NO_FATAL_FAILURE(set_configured_key("canned-key"));
  const std::string modrinth_hit =
      R"({"author":"dravik","description":"A small Fabric mod for tests","downloads":42,"iconUrl":"","id":"DrAvTeSt",)"
      R"("origin":"modrinth","projectId":"DrAvTeSt","projectUrl":"https://modrinth.com/project/dravik-test-mod",)"
      R"("slug":"dravik-test-mod","title":"Dravik Test Mod","versions":["1.20.1"]})";
  // Origins match in any letter case but are not trimmed: CurseForge is recognised, whereas
  // curseforge followed by %20, like the unknown nope, falls back to Modrinth. A modId must be
  // digits with an optional sign and has to fit its type: %2B1001 decodes to +1001 and finds the
  // files, a sign alone is refused, and twenty nines are more than 64 bits can hold. A number
  // CurseForge does not know, such as 77, is an upstream error and so a 502.
  const std::vector<Expect> cases = {
      {"/search", 200, R"({"hits":[)" + modrinth_hit + R"(],"origin":"modrinth"})"},
      {"/search?origin=curseforge%20&query=x", 200, R"({"hits":[)" + modrinth_hit + R"(],"origin":"modrinth"})"},
      {"/search?origin=nope&mcVersion=1.20.1&loader=fabric&type=mod", 200,
       R"({"hits":[)" + modrinth_hit + R"(],"origin":"modrinth"})"},
      {"/search?origin=CurseForge&query=dravik&type=mod", 200, R"({"hits":[{"author":")", true},
      {"/search?query=a&query=b", 400, "Failed to deserialize query string: duplicate field `query`"},
      {"/modrinth/versions", 400, "projectId is required"},
      {"/modrinth/versions?projectId=DrAvTeSt&loader=fabric", 200,
       R"({"versions":[{"file":{"filename":"dravik-test-mod-1.0.0.jar","primary":true,)"
       R"("sha1":"b7d0e934579b5244aece795a6884cffc77bdc9b5","size":228,)"
       R"("url":"https://cdn.modrinth.com/data/DrAvTeSt/versions/VeRsIoN1/dravik-test-mod-1.0.0.jar"},)"
       R"("gameVersions":["1.20.1"],"id":"VeRsIoN1","loaders":["fabric"],"name":"Dravik Test Mod 1.0.0",)"
       R"("projectId":"DrAvTeSt","url":"","versionNumber":"1.0.0"}]})"},
      {"/modrinth/versions?projectId=nosuch", 502, "API returned HTTP 404: ", true},
      {"/curseforge/files", 400, "modId is required"},
      {"/curseforge/files?modId=", 400, "modId must be a number"},
      {"/curseforge/files?modId=-", 400, "modId must be a number"},
      {"/curseforge/files?modId=12a", 400, "modId must be a number"},
      {"/curseforge/files?modId=+1001", 400, "modId must be a number"},  // "+" is a blank in a query
      {"/curseforge/files?modId=99999999999999999999", 400, "modId must be a number"},
      {"/curseforge/files?modId=1&modId=2", 400, "Failed to deserialize query string: duplicate field `modId`"},
      {"/curseforge/files?modId=%2B1001", 200,
       R"({"files":[{"displayName":"Dravik Test CF 1.0.0","downloadUrl":")" + std::string(kForgeJarUrl) +
           R"(","fileFingerprint":1863156953,"fileId":2001,"fileName":"dravik-test-cf-1.0.0.jar","id":"2001",)"
           R"("length":252,"name":"Dravik Test CF 1.0.0","versionNumber":"Dravik Test CF 1.0.0"}]})"},
      {"/curseforge/files?modId=77", 502, "API returned HTTP 404: ", true},
  };
  for (const auto& form : kForms) {
    for (const auto& expected : cases) {
      const std::string path = form + expected.target;
      expect_reply(admin("GET", path), expected, path);
    }
  }
  const auto curseforge = admin("GET", "/api/mods/search?origin=CURSEFORGE").json();
  ASSERT_EQ(curseforge.at("hits").size(), 1u);
  // A CurseForge id is a JSON number here where a Modrinth id is a string, and the comparison with
  // a number checks that type as well.
  EXPECT_EQ(curseforge.at("hits")[0].at("id"), 1001);
  EXPECT_EQ(curseforge.at("hits")[0].at("origin"), "curseforge");
}

TEST_F(ModPlatformRoutesTest, AnUnknownInstanceIsLookedUpOnlyAfterTheRequestsOwnChecks) {
  start();
  // The rows come in pairs around the lookup. A missing projectId is refused first, but an empty
  // one counts as given and gets as far as the 404; likewise modId=x stops at the number check and
  // modId=1 does not.
  const std::vector<Expect> cases = {
      {"/search?origin=curseforge", 404, "Instance not found: nosuch"},
      {"/search?type=a&type=b", 400, "Failed to deserialize query string: duplicate field `type`"},
      {"/modrinth/versions", 400, "projectId is required"},
      {"/modrinth/versions?projectId=", 404, "Instance not found: nosuch"},
      {"/curseforge/files?modId=x", 400, "modId must be a number"},
      {"/curseforge/files?modId=1", 404, "Instance not found: nosuch"},
  };
  for (const auto& expected : cases) {
    const std::string path = "/api/instances/nosuch/mods" + expected.target;
    expect_reply(admin("GET", path), expected, path);
  }
  // For a mod install, origin is the one check made before the lookup: a body with nothing but
  // modrinth gets the 404 here, though for a known instance it would be refused for its missing
  // ids. A null projectId counts as missing.
  const std::vector<std::pair<json, Expect>> posts = {
      {json::object(), {"/mods/install", 400, "origin is required"}},
      {json{{"origin", "modrinth"}}, {"/mods/install", 404, "Instance not found: nosuch"}},
      {json{{"versionId", "PV1"}}, {"/modpacks/install", 400, "projectId is required"}},
      {json{{"projectId", nullptr}}, {"/modpacks/install", 400, "projectId is required"}},
      {json{{"projectId", "PaCk"}}, {"/modpacks/install", 404, "Instance not found: nosuch"}},
  };
  for (const auto& [body, expected] : posts) {
    const std::string path = "/api/instances/nosuch" + expected.target;
    expect_reply(install(path, body), expected, path + " " + body.dump());
  }
  // A key was set at start-up, so CurseForge could have been asked; the failed lookup has to come
  // before any request goes out.
  EXPECT_EQ(curseforge_requests(), 0u);
}

TEST_F(ModPlatformRoutesTest, CurseForgeNoticesDifferByFormAndTheRequestFormKeepsTheStartUpKey) {
  // No key at start-up, none configured: neither form asks CurseForge.
  start(true, std::nullopt);
  // With this answer gone, a search that really goes out comes back as a 404 from the upstream.
  // Once a key is saved, the 502 this leads to is the sign that the key was used.
  std::filesystem::remove(canned_ / "api.curseforge.com/v1/mods/search");
  // For a search, a missing key is no error: the reply is a 200 with no hits and a notice. The
  // file listing and the install below are refused with 400 instead, in two slightly different
  // wordings.
  const auto by_id = admin("GET", "/api/instances/alpha/mods/search?origin=curseforge");
  EXPECT_EQ(by_id.status, 200);
  EXPECT_EQ(by_id.body, fmt::format(R"({{"hits":[],"notice":"{}","origin":"curseforge"}})", kShortNotice));
  const auto by_host = admin("GET", "/api/mods/search?origin=curseforge");
  EXPECT_EQ(by_host.status, 200);
  EXPECT_EQ(by_host.body, fmt::format(R"({{"hits":[],"notice":"{}","origin":"curseforge"}})", kLongNotice));
  for (const auto& form : kForms) {
    const auto files = admin("GET", form + "/curseforge/files?modId=1001");
    EXPECT_EQ(files.status, 400);
    EXPECT_EQ(files.body, "CurseForge API key not configured on the server");
    const auto installed = install(form + "/install", json{{"origin", "curseforge"}, {"projectId", "1001"}, {"versionId", "2001"}});
    EXPECT_EQ(installed.status, 400);
    EXPECT_EQ(installed.body, "CurseForge API key not configured on server");
  }
  // This has to be checked before the key is saved, since the calls after that do reach CurseForge
  // and would be counted.
  EXPECT_EQ(curseforge_requests(), 0u);

  // A key saved in the settings reaches the instance routes at once; the
  // request form keeps what start-up resolved.
  ASSERT_NO_FATAL_FAILURE(set_configured_key("  canned-key "));
  const auto failed = admin("GET", "/api/instances/alpha/mods/search?origin=curseforge&query=dravik");
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(failed.body.starts_with("CurseForge search failed: API returned HTTP 404: ")) << failed.body;
  EXPECT_EQ(admin("GET", "/api/instances/alpha/mods/curseforge/files?modId=1001").status, 200);
  // Comparing with the reply from before shows that the saved key changed nothing for the request
  // form.
  EXPECT_EQ(admin("GET", "/api/mods/search?origin=curseforge").body, by_host.body);
  EXPECT_EQ(admin("GET", "/api/mods/curseforge/files?modId=1001").status, 400);
}

TEST_F(ModPlatformRoutesTest, InstallsByModrinthIdsCurseForgeIdsAndAddressRecordSignedRows) {
  start();
  ASSERT_NO_FATAL_FAILURE(set_configured_key("canned-key"));
  // The address and file name are sent in order to be ignored: with Modrinth the ids decide, and
  // the jar and its name come from the platform's listing. The mixed case of ModRinth is accepted.
  const auto modrinth = install("/api/instances/alpha/mods/install",
                                json{{"origin", "ModRinth"}, {"projectId", "DrAvTeSt"}, {"versionId", "VeRsIoN1"},
                                     {"downloadUrl", "https://evil.example.com/x.jar"}, {"filename", "x.jar"}});
  ASSERT_EQ(modrinth.status, 201) << modrinth.body;
  EXPECT_EQ(modrinth.header("content-type"), "application/json");
  const json mod = modrinth.json();
  EXPECT_EQ(mod.at("filename"), "dravik-test-mod-1.0.0.jar");
  EXPECT_EQ(mod.at("origin"), "modrinth");
  EXPECT_EQ(mod.at("id"), "DrAvTeSt");
  EXPECT_EQ(mod.at("version"), "1.0.0");
  EXPECT_EQ(mod.at("sha1"), "b7d0e934579b5244aece795a6884cffc77bdc9b5");
  // The parsed object hands out its keys sorted whatever the text looked like, so this list checks
  // which members there are. Their order in the reply is checked on the raw body.
  std::vector<std::string> keys;
  for (const auto& [key, value] : mod.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"author", "compatible", "description", "downloadUrl", "enabled", "fileSize",
                                            "filename", "iconUrl", "id", "murmur3", "origin", "projectUrl", "sha1",
                                            "side", "slug", "title", "version", "warningMessage"}));
  EXPECT_TRUE(modrinth.body.starts_with(R"({"author":)")) << "members in byte order of their keys";

  // A leading plus sign is accepted in the id. The file is chosen by versionId 2001; the fileId of
  // 9 beside it has no effect.
  const auto by_ids = install("/api/instances/alpha/mods/install",
                              json{{"origin", "CURSEFORGE"}, {"projectId", "+1001"}, {"versionId", "2001"}, {"fileId", "9"}});
  ASSERT_EQ(by_ids.status, 201) << by_ids.body;
  EXPECT_EQ(by_ids.json().at("filename"), "dravik-test-cf-1.0.0.jar");
  EXPECT_EQ(by_ids.json().at("origin"), "curseforge");
  EXPECT_EQ(by_ids.json().at("murmur3"), 1863156953);

  // By address: the reply carries the browser's file id, the row its own.
  const auto by_address = install("/api/instances/bravo/mods/install",
                                  json{{"origin", "curseforge"}, {"projectId", "1001"}, {"downloadUrl", kForgeJarUrl},
                                       {"filename", "renamed cf.jar"}, {"fileId", "77"}});
  ASSERT_EQ(by_address.status, 201) << by_address.body;
  EXPECT_EQ(by_address.json().at("id"), "77");
  // The blank in the given name becomes an underscore, and the file on disk and the manifest row
  // below carry that same changed name.
  EXPECT_EQ(by_address.json().at("filename"), "renamed_cf.jar");
  EXPECT_EQ(by_address.json().at("downloadUrl"), kForgeJarUrl);

  EXPECT_EQ(mod_files("alpha"), (std::vector<std::string>{"dravik-test-cf-1.0.0.jar", "dravik-test-mod-1.0.0.jar"}));
  EXPECT_EQ(mod_files("bravo"), (std::vector<std::string>{"renamed_cf.jar"}));
  const auto alpha = manifest_of("alpha");
  // Rows stand in the order of the installs, Modrinth first, while mod_files sorts by name, so the
  // two lists run in opposite order.
  ASSERT_EQ(alpha.mods.size(), 2u);
  EXPECT_EQ(alpha.mods[0].filename, "dravik-test-mod-1.0.0.jar");
  EXPECT_EQ(alpha.mods[0].origin, "modrinth");
  EXPECT_EQ(alpha.mods[1].filename, "dravik-test-cf-1.0.0.jar");
  EXPECT_EQ(alpha.mods[1].origin, "curseforge");
  const auto bravo = manifest_of("bravo");
  ASSERT_EQ(bravo.mods.size(), 1u);
  EXPECT_EQ(bravo.mods[0].filename, "renamed_cf.jar");
  EXPECT_NE(bravo.mods[0].id, "77");
  EXPECT_EQ(bravo.mods[0].download_url, kForgeJarUrl);
  // With instances present, nothing may be written to the legacy server's manifest.
  EXPECT_FALSE(bom_on_disk(""));
}

TEST_F(ModPlatformRoutesTest, InstallRefusalsComeInTheirOrderAndChangeNothing) {
  start();
  ASSERT_NO_FATAL_FAILURE(set_configured_key("canned-key"));
  // A row type of its own, because here the raw body and the content type vary, the path stays the
  // same, and the text is compared as the start of the reply.
  struct Case {
    std::string body;
    int status;
    std::string text;
    std::string content_type = "application/json";
  };
  // The rows follow the checks: origin first, then which fields are present, whether ids are
  // numeric, whether the address is on an allowed host, and last what the platform answers. An
  // address with a file name is a CurseForge form, so Modrinth refuses it for lack of ids. Numbers
  // are strict: "1001 " with a trailing blank and 0x1 both fail. Broken JSON is a 400, while JSON
  // of the wrong shape, including a repeated member, is a 422.
  const std::vector<Case> cases = {
      {R"({})", 400, "origin is required"},
      {R"({"origin":null})", 400, "origin is required"},
      {R"({"origin":""})", 400, "origin must be 'modrinth' or 'curseforge'"},
      {R"({"origin":"forge"})", 400, "origin must be 'modrinth' or 'curseforge'"},
      {R"({"origin":"modrinth","projectId":"DrAvTeSt"})", 400, "projectId and versionId are required for modrinth"},
      {R"({"origin":"modrinth","downloadUrl":"https://cdn.modrinth.com/a.jar","filename":"a.jar"})", 400,
       "projectId and versionId are required for modrinth"},
      {R"({"origin":"curseforge","projectId":"1001 ","versionId":"2001"})", 400, "modId and fileId must be numeric"},
      {R"({"origin":"curseforge","projectId":"1001","versionId":"0x1"})", 400, "modId and fileId must be numeric"},
      {R"({"origin":"curseforge","projectId":"1001"})", 400,
       "CurseForge install requires (projectId, versionId) or (downloadUrl, filename)"},
      {R"({"origin":"curseforge","downloadUrl":"https://edge.forgecdn.net/a.jar"})", 400,
       "CurseForge install requires (projectId, versionId) or (downloadUrl, filename)"},
      {R"({"origin":"curseforge","projectId":"1001","versionId":"5"})", 400, "File 5 not found for mod 1001"},
      {R"({"origin":"curseforge","downloadUrl":"https://evil.example.com/a.jar","filename":"a.jar"})", 400,
       "Rejected download URL (host is not an allowed CDN): https://evil.example.com/a.jar"},
      {R"({"origin":"curseforge","downloadUrl":"https://edge.forgecdn.net/files/none.jar","filename":"a.jar"})", 502,
       "Download failed: HTTP 404"},
      {R"({"origin":"modrinth","projectId":"nosuch","versionId":"v"})", 502, "API returned HTTP 404: "},
      {R"({"origin":1})", 422, "Failed to deserialize the JSON body into the target type: "},
      {R"({"origin":"modrinth","origin":"modrinth"})", 422, "Failed to deserialize the JSON body into the target type: "},
      {R"({"origin":)", 400, "Failed to parse the request body as JSON: "},
      {R"({"origin":"modrinth"})", 415, "Expected request with `Content-Type: application/json`", "text/plain"},
  };
  for (const auto& form : kForms) {
    for (const auto& expected : cases) {
      const auto reply = admin("POST", form + "/install", "x", expected.content_type, expected.body);
      EXPECT_EQ(reply.status, expected.status) << form << " " << expected.body << ": " << reply.body;
      EXPECT_TRUE(reply.body.starts_with(expected.text)) << form << " " << expected.body << ": " << reply.body;
    }
  }
  // Looking at alpha is enough for both forms: it is the id in one path and the active instance
  // that host x falls back to in the other.
  EXPECT_TRUE(mod_files("alpha").empty());
  EXPECT_FALSE(bom_on_disk("alpha"));
}

TEST_F(ModPlatformRoutesTest, RequestFormInstallsIntoTheInstanceTheHostPointsTo) {
  start();
  const json body = {{"origin", "modrinth"}, {"projectId", "DrAvTeSt"}, {"versionId", "VeRsIoN1"}};
  const struct {
    std::optional<std::string> host;
    std::string instance;
  } cases[] = {
      {"panel.example.com:31102", "bravo"},  // external game port
      {"alpha", "alpha"},                    // name
      {"Bravo", "bravo"},
      {"nomatch.example.com", "alpha"},      // nothing matches: the active instance
      {std::nullopt, "alpha"},               // no Host at all: the active instance
      {"caf\xc3\xa9:31102", "alpha"},       // a byte above 126 counts as no Host
  };
  for (const auto& [host, instance] : cases) {
    // Both folders are emptied so that a jar left by an earlier round cannot pass for this round's
    // install.
    std::filesystem::remove_all(mods_dir("alpha"));
    std::filesystem::remove_all(mods_dir("bravo"));
    const auto reply = install("/api/mods/install", body, host);
    ASSERT_EQ(reply.status, 201) << host.value_or("(none)") << ": " << reply.body;
    EXPECT_EQ(mod_files(instance), (std::vector<std::string>{"dravik-test-mod-1.0.0.jar"})) << host.value_or("(none)");
    // Emptying the mods folder leaves bom.json alone, so rows last from round to round. Alpha is
    // installed to several times and must still have one row, which means that installing again
    // replaces the row instead of adding another.
    EXPECT_EQ(manifest_of(instance).mods.size(), 1u);
  }
}

TEST_F(ModPlatformRoutesTest, WithoutInstancesTheRequestFormWorksOnTheLegacyFolder) {
  start(false);
  const auto reply =
      install("/api/mods/install", json{{"origin", "modrinth"}, {"projectId", "DrAvTeSt"}, {"versionId", "VeRsIoN1"}});
  ASSERT_EQ(reply.status, 201) << reply.body;
  // The empty id names the legacy server's folder and manifest.
  EXPECT_EQ(mod_files(""), (std::vector<std::string>{"dravik-test-mod-1.0.0.jar"}));
  const auto bom = manifest_of("");
  ASSERT_EQ(bom.mods.size(), 1u);
  EXPECT_EQ(bom.mods[0].id, "DrAvTeSt");
  EXPECT_EQ(admin("GET", "/api/mods/search").status, 200);
  // No key was saved in the settings here; the request form finds its hit with the one that
  // start() passes at start-up by default.
  EXPECT_EQ(admin("GET", "/api/mods/search?origin=curseforge").json().at("hits").size(), 1u);
}

TEST_F(ModPlatformRoutesTest, ModpackInstallCountsItsModsAndNamesTheFailedOnes) {
  start();
  // The target stays empty because the path is fixed in the call below. An empty versionId is
  // looked up like any other and not found, whereas the install further down leaves the member out
  // and succeeds.
  const std::vector<std::pair<json, Expect>> refusals = {
      {json{{"projectId", "PaCk"}, {"versionId", "nope"}}, {"", 400, "Modpack version not found"}},
      {json{{"projectId", "PaCk"}, {"versionId", ""}}, {"", 400, "Modpack version not found"}},
      {json{{"projectId", "nosuch"}}, {"", 502, "API returned HTTP 404: ", true}},
      {json{{"projectId", 5}}, {"", 422, "Failed to deserialize the JSON body into the target type: ", true}},
  };
  for (const auto& [body, expected] : refusals) {
    expect_reply(install("/api/instances/alpha/modpacks/install", body), expected, body.dump());
  }
  EXPECT_TRUE(mod_files("alpha").empty());

  const auto reply = install("/api/instances/alpha/modpacks/install", json{{"projectId", "PaCk"}, {"origin", "ignored"}});
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/json");
  // One mod that cannot be fetched does not undo the pack: the reply is still a 201, with one jar
  // installed, one named as failed and the config file in neither count.
  EXPECT_EQ(reply.body, R"({"failedMods":["missing.jar"],"installedCount":1,"message":"Installed modpack (1 mods), 1 failed"})");
  EXPECT_EQ(mod_files("alpha"), (std::vector<std::string>{"dravik-test-mod-1.0.0.jar"}));
  const auto bom = manifest_of("alpha");
  ASSERT_EQ(bom.mods.size(), 1u);
  EXPECT_EQ(bom.mods[0].filename, "dravik-test-mod-1.0.0.jar");
  // The pack's config entry leaves no row either, so the jar that arrived is all the manifest
  // gains.
  EXPECT_EQ(bom.configs.size(), 0u);
  EXPECT_TRUE(mod_files("bravo").empty());

  // The modpack route has no request form.
  EXPECT_EQ(install("/api/mods/modpacks/install", json{{"projectId", "PaCk"}}).status, 404);
}

}  // namespace
}  // namespace dravik::tests
