/*
 * Runs install_mrpack_modpack() against canned platform answers and checks what it installs,
 * records and refuses. The tests build an archive in memory, list it as a version of project PACK
 * with the digests of its bytes, and serve it at kPackPath, so listing and download agree unless a
 * case makes them differ. The install reads modrinth.index.json out of the archive and fetches the
 * jars listed there. Answers have to be in place before the install is called; the outcome is read
 * from the result, the folders, the rows and the request counts.
 */
#include "server/services/mods/mrpack_install.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures/zip_builder.hpp"
#include "tests/server/services/mods/mods_test_support.hpp"

namespace dravik::server::services::testing {
namespace {

using nlohmann::json;
using Kind = ModServiceError::Kind;

// Used both in the listed address, after kModrinthCdn, and alone as the served path, which keeps
// the two in step.
constexpr std::string_view kPackPath = "/data/PACK/versions/V1/pack.mrpack";

// `id` goes into the JSON unescaped, so it must hold no quotes or backslashes. Different ids give
// different bytes and so different digests, which lets a test tell the jars apart.
std::string index_jar(std::string_view id) {
  return tests::build_zip({{"fabric.mod.json", R"({"id":")" + std::string(id) + R"(","name":"N","version":"1"})"}});
}

// One file of a modpack index, with digests of `content` unless given.
json listed(std::string_view path, std::string_view content, std::optional<std::string> server_env = std::nullopt) {
  // The download address is derived from the path: "mods/a.jar" is listed at
  // /data/files/mods/a.jar, and that is where a test has to serve it.
  json file = {{"path", path},
               {"hashes", {{"sha1", core::crypto::sha1_hex(content)}, {"sha512", core::crypto::sha512_hex(content)}}},
               {"downloads", json::array({std::string(kModrinthCdn) + "/data/files/" + std::string(path)})},
               {"fileSize", content.size()}};
  // Without `server_env` the entry has no env object at all, and the installed mod is then
  // recorded with side both.
  if (server_env) file["env"] = {{"client", "required"}, {"server", *server_env}};
  return file;
}

json pack_version(std::string_view id, std::vector<json> files) {
  // json::array() keeps the dependencies an empty list, where empty braces would give null.
  return {{"id", id}, {"project_id", "PACK"}, {"version_number", "1.0"}, {"files", files}, {"dependencies", json::array()}};
}

// Digests and size come from `content`, not from what is served later, so a case tampers with a
// download simply by serving other bytes.
json pack_file(std::string_view filename, std::string_view url, std::string_view content, bool primary = true) {
  return {{"hashes", {{"sha512", core::crypto::sha512_hex(content)}, {"sha1", core::crypto::sha1_hex(content)}}},
          {"url", url},
          {"filename", filename},
          {"primary", primary},
          {"size", content.size()}};
}

class MrpackInstallTest : public ModsFixture {
 protected:
  // Serves the version list with one version whose primary file is `archive`.
  void serve_pack(const std::string& archive) {
    // Listing and body come from the same `archive`, so the digest check passes and the install
    // gets as far as the index inside.
    const std::string url = std::string(kModrinthCdn) + std::string(kPackPath);
    upstream().put_json("/v2/project/PACK/version", json::array({pack_version("V1", {pack_file("pack.mrpack", url, archive)})}).dump());
    upstream().put(std::string(kPackPath), archive);
  }
};

// Of the seven listed files two are installed, two fail by name and three are passed over: c.toml,
// d.zip and upper.jar, whose folder is spelled Mods/ and so does not count as mods/.
TEST_F(MrpackInstallTest, OnlyModsAreInstalledAndABadHashIsNamed) {
  const std::string a = index_jar("a");
  const std::string b = index_jar("b");
  const std::string client = index_jar("client");
  json bad = listed("mods/b.jar", b);
  // The sha1 stays right, so this also shows that a matching sha1 does not make up for a wrong
  // sha512.
  bad["hashes"]["sha512"] = core::crypto::sha512_hex("something else");
  json unchecked = listed("mods/unchecked.jar", a);
  // With no digest to check against, this file has to fail before its download is requested,
  // although its bytes are served below.
  unchecked.erase("hashes");
  const json index = {{"formatVersion", 1},
                      {"game", "minecraft"},
                      {"files",
                       json::array({listed("mods/a.jar", a), bad, listed("config/c.toml", "x=1"),
                                    listed("resourcepacks/d.zip", "zip"),
                                    listed("mods/client.jar", client, "unsupported"),
                                    listed("Mods/upper.jar", a), unchecked})},
                      {"dependencies", {{"minecraft", "1.20.1"}}}};
  // The overrides hold files that would show up in the instance folder if they were unpacked.
  serve_pack(tests::build_zip({{"modrinth.index.json", index.dump(), true},
                               {"overrides/config/o.toml", "o=1"},
                               {"overrides/resourcepacks/r.zip", "r"}}));
  upstream().put("/data/files/mods/a.jar", a);
  upstream().put("/data/files/mods/b.jar", b);
  upstream().put("/data/files/mods/client.jar", client);
  upstream().put("/data/files/mods/unchecked.jar", a);
  upstream().put("/data/files/config/c.toml", "x=1");
  upstream().put("/data/files/resourcepacks/d.zip", "zip");

  auto result = install_mrpack_modpack(context(), "PACK", std::nullopt);
  ASSERT_TRUE(result) << result.error().message;
  // client.jar counts as installed although its server env is "unsupported"; that value only turns
  // its recorded side into client.
  EXPECT_EQ(result->installed_count, 2);
  EXPECT_EQ(result->failed_mods, (std::vector<std::string>{"b.jar", "unchecked.jar"}));
  EXPECT_EQ(result->message, "Installed modpack (2 mods), 2 failed");
  EXPECT_EQ(names_in(mods_dir()), (std::vector<std::string>{"a.jar", "client.jar"}));
  // The listing is exact: a config or resourcepacks folder here would mean that overrides or files
  // outside mods/ had been written.
  EXPECT_EQ(names_in(world_.folder()), (std::vector<std::string>{".incoming", "bom.json", "mods"}));
  EXPECT_TRUE(names_in(incoming_dir()).empty());
  EXPECT_EQ(upstream().requests("/data/files/config/c.toml"), 0);
  EXPECT_EQ(upstream().requests("/data/files/resourcepacks/d.zip"), 0);
  EXPECT_EQ(upstream().requests("/data/files/mods/unchecked.jar"), 0);
  const auto recorded = rows();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].filename, "a.jar");
  EXPECT_EQ(recorded[0].side, core::export_::ModSide::both);
  EXPECT_EQ(recorded[0].origin, "modrinth");
  EXPECT_EQ(recorded[1].filename, "client.jar");
  EXPECT_EQ(recorded[1].side, core::export_::ModSide::client);
}

// An index with no "files" list is a success with zero mods, not an invalid archive, and the
// message leaves out the part about failures.
TEST_F(MrpackInstallTest, AnIndexWithoutModsInstallsNothing) {
  serve_pack(tests::build_zip({{"modrinth.index.json", R"({"formatVersion":1})"}}));
  auto result = install_mrpack_modpack(context(), "PACK", "V1");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->installed_count, 0);
  EXPECT_TRUE(result->failed_mods.empty());
  EXPECT_EQ(result->message, "Installed modpack (0 mods)");
}

// The cases share one world and each replaces the answers of the one before. The folders are not
// reset in between, so a file left behind by one case would fail the later ones too.
TEST_F(MrpackInstallTest, RefusalsInstallNothing) {
  const std::string url = std::string(kModrinthCdn) + std::string(kPackPath);
  const std::string archive = tests::build_zip({{"modrinth.index.json", R"({"files":[]})"}});
  const std::string not_zip = "<html>not a zip</html>";
  struct Case {
    std::string name;
    std::optional<Answer> versions;
    std::optional<std::string> version_id;
    std::optional<std::string> served;  // at kPackPath; none answers 404
    Kind kind;
    std::string message;
  };
  const auto versions_with = [](std::vector<json> files) {
    return Answer{200, json::array({pack_version("V1", std::move(files))}).dump()};
  };
  // Upstream is expected where the platform or the download went wrong, including bytes that miss
  // their digest; BadRequest where the version, file, address or archive cannot be used. With
  // pack.zip as primary file, the address still ends in .mrpack and a second file has a fitting
  // name, so the primary file's own name decides. "not an archive" lists the digest of the HTML
  // text itself, which takes it past the hash check to the opening of the zip.
  const std::vector<Case> cases = {
      {"missing archive", versions_with({pack_file("pack.mrpack", url, archive)}), std::nullopt, std::nullopt,
       Kind::Upstream, "Modpack download failed: HTTP 404 Not Found"},
      {"platform failure", Answer{503, "busy"}, std::nullopt, archive, Kind::Upstream, "API returned HTTP 503: busy"},
      {"unknown version", versions_with({pack_file("pack.mrpack", url, archive)}), "V2", archive, Kind::BadRequest,
       "Modpack version not found"},
      {"no versions", Answer{200, "[]"}, std::nullopt, archive, Kind::BadRequest, "Modpack version not found"},
      {"primary file is no .mrpack",
       versions_with({pack_file("pack.zip", url, archive), pack_file("pack.mrpack", url, archive, false)}), std::nullopt,
       archive, Kind::BadRequest, "Selected version does not contain a valid .mrpack file"},
      {"no files", versions_with({}), std::nullopt, archive, Kind::BadRequest,
       "Selected version does not contain a valid .mrpack file"},
      {"untrusted address", versions_with({pack_file("pack.mrpack", "https://untrusted.example/pack.mrpack", archive)}),
       std::nullopt, archive, Kind::BadRequest,
       "Rejected modpack download URL (host is not an allowed CDN): https://untrusted.example/pack.mrpack"},
      {"tampered archive", versions_with({pack_file("pack.mrpack", url, archive)}), std::nullopt, archive + "x",
       Kind::Upstream, "Modpack download failed: " + url + " does not match its published SHA-512"},
      {"archive listing no hash",
       versions_with({{{"hashes", json::object()}, {"url", url}, {"filename", "pack.mrpack"}, {"primary", true}, {"size", 1}}}),
       std::nullopt, archive, Kind::BadRequest, "Modpack lists no sha1 or sha512 hash for pack.mrpack"},
      {"not an archive", versions_with({pack_file("pack.mrpack", url, not_zip)}), std::nullopt, not_zip,
       Kind::BadRequest, "Invalid .mrpack: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without `versions` would run against the list of the case before it.
    if (c.versions) upstream().put_json("/v2/project/PACK/version", c.versions->body, c.versions->status);
    if (c.served) {
      upstream().put(std::string(kPackPath), *c.served);
    } else {
      upstream().put_json(std::string(kPackPath), "not here", 404);
    }
    // The view points into `c`, which outlives the call.
    const std::optional<std::string_view> version_id =
        c.version_id ? std::optional<std::string_view>(*c.version_id) : std::nullopt;
    auto result = install_mrpack_modpack(context(), "PACK", version_id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    // Only the start is compared, because the message for an invalid archive goes on with a detail
    // that the case does not fix.
    EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
    // names_in() also gives an empty list for a missing folder, so this holds whether or not the
    // install created mods/.
    EXPECT_TRUE(names_in(mods_dir()).empty());
    EXPECT_TRUE(names_in(incoming_dir()).empty());
  }
}

TEST_F(MrpackInstallTest, ARedirectToAnUntrustedHostIsRefused) {
  const std::string archive = tests::build_zip({{"modrinth.index.json", R"({"files":[]})"}});
  const std::string url = std::string(kModrinthCdn) + std::string(kPackPath);
  upstream().put_json("/v2/project/PACK/version", json::array({pack_version("V1", {pack_file("PACK.MRPACK", url, archive)})}).dump());
  // The target is served below and matches the listed digest, so the content gives no reason to
  // refuse it; the host has to be what stops the download.
  upstream().redirect(std::string(kPackPath), "https://untrusted.example/elsewhere.mrpack");
  upstream().put("/elsewhere.mrpack", archive);
  auto result = install_mrpack_modpack(context(), "PACK", std::nullopt);
  ASSERT_FALSE(result);
  // An untrusted address in the listing itself is a BadRequest, but one met through a redirect is
  // a failed download, hence Upstream.
  EXPECT_EQ(result.error().kind, Kind::Upstream);
  EXPECT_TRUE(result.error().message.starts_with("Modpack download failed: ")) << result.error().message;
  EXPECT_EQ(upstream().requests("/elsewhere.mrpack"), 0);
}

// The extension is matched on the listed file name without regard to case; the address keeps its
// lower-case ending.
TEST_F(MrpackInstallTest, AnUpperCaseArchiveNameIsAccepted) {
  const std::string archive = tests::build_zip({{"modrinth.index.json", R"({"files":[]})"}});
  const std::string url = std::string(kModrinthCdn) + std::string(kPackPath);
  upstream().put_json("/v2/project/PACK/version", json::array({pack_version("V1", {pack_file("PACK.MRPACK", url, archive)})}).dump());
  upstream().put(std::string(kPackPath), archive);
  auto result = install_mrpack_modpack(context(), "PACK", std::nullopt);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->message, "Installed modpack (0 mods)");
}

}  // namespace
}  // namespace dravik::server::services::testing
