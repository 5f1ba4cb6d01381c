/*
 * Runs install_modrinth_mod() and install_curseforge_mod() against canned answers, mostly on an
 * instance that already holds an earlier install of the project. The json builders make platform
 * listings with digests taken from jar bytes, and the tests serve matching or differing bytes at
 * the listed address. A refusal has to leave the earlier jar and row as they were; a success has
 * to put the new jar and row in place and retire the earlier install. The cases run in loops over
 * one world, so each pass sets its own answers before calling the install.
 */
#include "server/services/mods/platform_install.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "server/services/mods/mod_verification.hpp"
#include "tests/fixtures/zip_builder.hpp"
#include "tests/server/services/mods/mods_test_support.hpp"

namespace dravik::server::services::testing {
namespace {

using nlohmann::json;
using Kind = ModServiceError::Kind;

// The version is part of the zipped metadata, so two versions give different bytes and different
// digests while the mod id stays "thing".
std::string jar_bytes(std::string_view version) {
  return tests::build_zip({{"fabric.mod.json", R"({"id":"thing","name":"Thing","version":")" + std::string(version) + R"("})"}});
}

// kOldJar stands for what an earlier install left on disk and kNewJar for what the platform
// offers. Listing a digest of one and serving the other is how the cases below produce a mismatch.
const std::string kOldJar = jar_bytes("1.0");
const std::string kNewJar = jar_bytes("2.0");

// One file of a Modrinth version; `hashes` as Modrinth lists them.
json mr_file(std::string_view url, std::string_view filename, bool primary, json hashes) {
  // The listed size is 1 whatever the jar's real length, and installs from such listings are still
  // expected to succeed, so acceptance must not depend on it.
  return {{"hashes", std::move(hashes)}, {"url", url}, {"filename", filename}, {"primary", primary}, {"size", 1}};
}

// The project id is fixed to P1, the project that the Modrinth tests install and seed.
json mr_version(std::string_view id, std::string_view number, std::vector<json> files) {
  return {{"id", id}, {"project_id", "P1"}, {"version_number", number}, {"files", files}, {"dependencies", json::array()}};
}

// Both digests are right for `bytes`. Cases that need only one, a wrong one or none write their
// own object instead.
json sha512_of(std::string_view bytes) { return {{"sha512", core::crypto::sha512_hex(bytes)}, {"sha1", core::crypto::sha1_hex(bytes)}}; }

constexpr std::string_view kNewPath = "/data/P1/versions/V2/new.jar";

json cf_listed_file(std::int64_t id, std::int64_t mod_id, std::string_view name, std::string_view url, std::string_view content) {
  // Fingerprint, length and SHA-1 are all computed from `content`, so an unchanged listing passes
  // the checks when the same bytes are served. The refusal cases copy such a listing and spoil
  // single fields.
  json file = {{"id", id},
               {"modId", mod_id},
               {"displayName", "Thing " + std::string(name)},
               {"fileName", name},
               {"downloadUrl", url},
               {"fileFingerprint", fingerprint_of(content)},
               {"fileLength", content.size()}};
  // The SHA-1 is the entry with algo 1. The entry with algo 2 is no digest of the content, so an
  // install that compared it as well would fail on a good file.
  file["hashes"] = json::array({{{"value", core::crypto::sha1_hex(content)}, {"algo", 1}}, {{"value", "ffff"}, {"algo", 2}}});
  return file;
}

std::string cf_list(const std::vector<json>& files) { return json{{"data", files}}.dump(); }

std::string cf_matches(const json& file) {
  // A match carries the mod id beside the whole file, and the id is read from the file's modId so
  // that the two agree.
  return json{{"data", {{"exactMatches", json::array({{{"id", file["modId"]}, {"file", file}}})}}}}.dump();
}

class PlatformInstallTest : public ModsFixture {
 protected:
  // A fresh instance for the next case, with an earlier install of the project.
  ModsContext fresh_instance(std::string key, std::string filename, std::string id, std::string origin, bool disabled) {
    // The order matters: fresh() clears all jars and rows, so it has to run before the seeding.
    // The context can be taken before the row exists, because it shares the store that seed_old()
    // writes to.
    fresh();
    auto mods = context(std::move(key));
    seed_old(std::move(filename), std::move(id), std::move(origin), disabled);
    return mods;
  }

  // An earlier install of the project, as a row with a jar.
  void seed_old(std::string filename, std::string id, std::string origin, bool disabled = false) {
    // The row's enabled flag and the jar's .disabled suffix are set from the same argument, so
    // they agree here. A case that needs them to differ renames the jar afterwards.
    ModEntry earlier = row(std::move(filename), std::move(id), std::move(origin));
    earlier.enabled = !disabled;
    seed(earlier, kOldJar, disabled);
  }

  // The install draws on two answers: the version list gives the file and version number, the
  // project gives the title.
  void serve_modrinth(const std::vector<json>& versions) {
    upstream().put_json("/v2/project/P1/version", json(versions).dump());
    upstream().put_json("/v2/project/P1", R"({"id":"P1","slug":"thing","title":"Thing Project"})");
  }

  // The file list and the fingerprint lookup describe the same file. `content` is separate from
  // the digests in `file`, so the caller has to pass the bytes they were made from.
  void serve_curseforge(const json& file, std::string_view path, std::string content) {
    upstream().put_json("/v1/mods/5/files", cf_list({file}));
    upstream().post("/v1/fingerprints", cf_matches(file));
    upstream().put(std::string(path), std::move(content));
  }
};

// The earlier install is seeded once, before the loop, and never restored. Each refusal therefore
// has to leave it untouched, and a case that changed it would fail the later ones as well.
TEST_F(PlatformInstallTest, ModrinthRefusalsKeepTheEarlierJarAndRow) {
  const std::string url = std::string(kModrinthCdn) + std::string(kNewPath);
  struct Case {
    std::string name;
    std::optional<Answer> versions;
    std::optional<std::string> version_id;
    std::optional<std::string> download;  // body served at the file's address
    Kind kind;
    std::string message;
  };
  const json good = mr_version("V2", "2.0", {mr_file(url, "new.jar", true, sha512_of(kNewJar))});
  // "V9" against a list holding only V2 gives the same message as an empty list, as does a version
  // without files. The SHA-1 case lists no sha512, so the check falls back to sha1: the digest is
  // that of kOldJar while kNewJar is served. Where both digests are listed, the message names
  // SHA-512.
  const std::vector<Case> cases = {
      {"no versions", Answer{200, "[]"}, std::nullopt, kNewJar, Kind::BadRequest,
       "No installable Modrinth version found for project P1"},
      {"unlisted version", Answer{200, json::array({good}).dump()}, "V9", kNewJar, Kind::BadRequest,
       "No installable Modrinth version found for project P1"},
      {"version without files", Answer{200, json::array({mr_version("V2", "2.0", {})}).dump()}, std::nullopt, kNewJar,
       Kind::BadRequest, "No installable Modrinth version found for project P1"},
      {"platform failure", Answer{500, "down"}, std::nullopt, kNewJar, Kind::Upstream, "API returned HTTP 500: down"},
      {"nothing to check against",
       Answer{200, json::array({mr_version("V2", "2.0", {mr_file(url, "new.jar", true, json::object())})}).dump()},
       std::nullopt, kNewJar, Kind::BadRequest, "Modrinth lists no sha512 or sha1 hash for new.jar"},
      {"tampered file", Answer{200, json::array({good}).dump()}, "V2", kNewJar + "x", Kind::Upstream,
       "Download failed: " + url + " does not match its published SHA-512"},
      {"tampered file, sha1 only",
       Answer{200, json::array({mr_version("V2", "2.0", {mr_file(url, "new.jar", true,
                                                                  {{"sha1", core::crypto::sha1_hex(kOldJar)}})})})
                       .dump()},
       "V2", kNewJar, Kind::Upstream, "Download failed: " + url + " does not match its published SHA-1"},
      {"missing file", Answer{200, json::array({good}).dump()}, std::nullopt, std::nullopt, Kind::Upstream,
       "Download failed: HTTP 404 Not Found"},
  };
  auto mods = context();
  seed_old("old.jar", "P1", "modrinth");
  const auto before = rows();
  for (const Case& c : cases) {
    if (c.versions) upstream().put_json("/v2/project/P1/version", c.versions->body, c.versions->status);
    if (c.download) {
      upstream().put(std::string(kNewPath), *c.download);
    } else {
      // The path is replaced by a 404 because an earlier case has already put a jar there.
      upstream().put_json(std::string(kNewPath), "not here", 404);
    }
    const std::optional<std::string_view> version_id =
        c.version_id ? std::optional<std::string_view>(*c.version_id) : std::nullopt;
    auto installed = install_modrinth_mod(mods, "P1", version_id);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error().kind, c.kind) << c.name;
    EXPECT_EQ(installed.error().message, c.message) << c.name;
    EXPECT_EQ(names_in(mods_dir()), std::vector<std::string>{"old.jar"}) << c.name;
    // The name alone would not show a jar overwritten in place, so the bytes are compared too.
    EXPECT_EQ(tests::read_file(mods_dir() / "old.jar"), kOldJar) << c.name;
    EXPECT_EQ(rows(), before) << c.name;
    EXPECT_TRUE(names_in(incoming_dir()).empty()) << c.name;
  }
}

// With no file marked primary the first one is taken; a primary file wins even in second place.
// The two files hold different jars, so the recorded sha1 shows which one was really downloaded.
TEST_F(PlatformInstallTest, ModrinthInstallTakesThePrimaryFileElseTheFirst) {
  const std::string first = std::string(kModrinthCdn) + "/data/P1/versions/V2/first.jar";
  const std::string second = std::string(kModrinthCdn) + "/data/P1/versions/V2/second.jar";
  struct Case {
    bool second_primary;
    std::string expected;
  };
  for (const Case& c : {Case{false, "first.jar"}, Case{true, "second.jar"}}) {
    fresh();
    // V1 has no files and comes first in the list, so the requested V2 has to be found by its id
    // and not by its position.
    serve_modrinth({mr_version("V1", "1.0", {}),
                    mr_version("V2", "2.0", {mr_file(first, "first.jar", false, sha512_of(kOldJar)),
                                             mr_file(second, "second.jar", c.second_primary, sha512_of(kNewJar))})});
    upstream().put("/data/P1/versions/V2/first.jar", kOldJar);
    upstream().put("/data/P1/versions/V2/second.jar", kNewJar);
    auto installed = install_modrinth_mod(context(), "P1", "V2");
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(installed->filename, c.expected);
    EXPECT_EQ(installed->id, "P1");
    // In the first case the jar is kOldJar, whose own metadata says 1.0, so "2.0" can only come
    // from the platform's version number.
    EXPECT_EQ(installed->version, "2.0");
    EXPECT_EQ(installed->origin, "modrinth");
    // The title likewise comes from the project answer; the name inside the jar is just "Thing".
    EXPECT_EQ(installed->title, "Thing Project");
    EXPECT_EQ(installed->download_url, c.second_primary ? second : first);
    EXPECT_EQ(installed->sha1, core::crypto::sha1_hex(c.second_primary ? kNewJar : kOldJar));
    EXPECT_TRUE(fs::is_regular_file(mods_dir() / c.expected));
    const auto recorded = rows();
    ASSERT_EQ(recorded.size(), 1u);
    // The returned entry has to equal the stored row in full, including the fields not checked one
    // by one above.
    EXPECT_EQ(recorded.front(), *installed);
  }
}

// The earlier jar as it is on disk, when it is not what its row says.
enum class EarlierJar { as_row, plain, link_outside };

// A successful install replaces the row with the same project id and origin, origin compared
// without regard to case, and removes its jar. Whether the earlier jar was disabled carries over
// to the new one.
TEST_F(PlatformInstallTest, ModrinthReinstallRetiresTheEarlierInstall) {
  struct Case {
    std::string name;
    std::string old_filename;
    std::string old_id;
    std::string old_origin;
    bool old_disabled;
    std::vector<std::string> files_after;  // in mods/
    std::vector<std::string> rows_after;
    bool new_enabled;
    EarlierJar jar = EarlierJar::as_row;
  };
  // Each case changes one thing about the earlier install. The same id from CurseForge is another
  // mod, so its jar and row stay and the new row goes after it. Where the row says disabled but
  // the jar has no .disabled suffix, the file on disk decides and the new jar is enabled.
  const std::vector<Case> cases = {
      {"other name", "old.jar", "P1", "modrinth", false, {"new.jar"}, {"new.jar"}, true},
      {"disabled earlier install", "old.jar", "P1", "modrinth", true, {"new.jar.disabled"}, {"new.jar"}, false},
      {"same name", "new.jar", "P1", "modrinth", false, {"new.jar"}, {"new.jar"}, true},
      {"same name, disabled", "new.jar", "P1", "modrinth", true, {"new.jar.disabled"}, {"new.jar"}, false},
      {"same id on the other platform", "old.jar", "P1", "curseforge", false, {"new.jar", "old.jar"}, {"old.jar", "new.jar"}, true},
      {"name differing in case only", "NEW.jar", "P1", "modrinth", false, {"new.jar"}, {"new.jar"}, true},
      {"origin differing in case only", "old.jar", "P1", "Modrinth", false, {"new.jar"}, {"new.jar"}, true},
      {"row disabled, its jar plain on disk", "old.jar", "P1", "modrinth", true, {"new.jar"}, {"new.jar"}, true,
       EarlierJar::plain},
      {"earlier jar a link out of mods/", "old.jar", "P1", "modrinth", false, {"new.jar"}, {"new.jar"}, true,
       EarlierJar::link_outside},
  };
  const std::string url = std::string(kModrinthCdn) + std::string(kNewPath);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mods = fresh_instance(std::string(tests::kTestCurseForgeKey), c.old_filename, c.old_id, c.old_origin, c.old_disabled);
    // seed() placed the jar under this name, with the suffix when disabled; the two special cases
    // below start from it.
    const fs::path seeded = mods_dir() / (c.old_filename + (c.old_disabled ? ".disabled" : ""));
    // Only the file is renamed, so the row still says disabled while the jar on disk is plain.
    if (c.jar == EarlierJar::plain) fs::rename(seeded, mods_dir() / c.old_filename);
    if (c.jar == EarlierJar::link_outside) {
      world_.temp().write("instance/outside.jar", "not a mod of ours");
      // The seeded jar has to go first, since a symlink cannot be created over an existing name.
      // The link's target is relative to mods/, so ../outside.jar is the file just written in the
      // instance folder.
      fs::remove(seeded);
      fs::create_symlink("../outside.jar", seeded);
    }
    serve_modrinth({mr_version("V2", "2.0", {mr_file(url, "new.jar", true, sha512_of(kNewJar))})});
    upstream().put(std::string(kNewPath), kNewJar);

    auto installed = install_modrinth_mod(mods, "P1", std::nullopt);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(installed->enabled, c.new_enabled);
    // This is an exact listing, so it also catches an earlier jar left behind or the new jar
    // present both with and without the suffix.
    EXPECT_EQ(names_in(mods_dir()), c.files_after);
    EXPECT_EQ(tests::read_file(mods_dir() / (c.new_enabled ? "new.jar" : "new.jar.disabled")), kNewJar);
    EXPECT_EQ(filenames(rows()), c.rows_after);
    // The new row is expected at the end even where another platform's row is kept before it.
    EXPECT_EQ(rows().back(), *installed);
    EXPECT_EQ(installed->version, "2.0");
    if (c.jar == EarlierJar::link_outside) {
      // Retiring the earlier install may remove the link in mods/ but must not touch the file it
      // points to.
      EXPECT_EQ(tests::read_file(world_.folder() / "outside.jar"), "not a mod of ours");
    }
  }
}

// Taken from mods/, the name "../escape.jar" leads to escape.jar in the instance folder. The row
// is still retired like any earlier install, but the file its name leads to has to keep its
// content.
TEST_F(PlatformInstallTest, AnUnsafeEarlierNameIsNeverUsedForAFile) {
  auto mods = context();
  fs::create_directories(mods_dir());
  world_.temp().write("instance/escape.jar", "outside");
  ModEntry earlier = row("../escape.jar", "P1", "modrinth");
  // The row is added directly because seed() would also write a jar under the row's name, here
  // over the file that has to stay unchanged.
  ASSERT_TRUE(store().update([&](BillOfMaterials& bom) {
    bom.mods.push_back(earlier);
    return true;
  }));
  const std::string url = std::string(kModrinthCdn) + std::string(kNewPath);
  serve_modrinth({mr_version("V2", "2.0", {mr_file(url, "new.jar", true, sha512_of(kNewJar))})});
  upstream().put(std::string(kNewPath), kNewJar);

  auto installed = install_modrinth_mod(mods, "P1", std::nullopt);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(tests::read_file(world_.folder() / "escape.jar"), "outside");
  EXPECT_EQ(names_in(mods_dir()), std::vector<std::string>{"new.jar"});
  EXPECT_EQ(filenames(rows()), std::vector<std::string>{"new.jar"});
}

// Unlike the Modrinth refusals, each case starts from a fresh instance, because the key differs
// from case to case and is set when the context is built.
TEST_F(PlatformInstallTest, CurseforgeRefusalsComeBeforeAnyChange) {
  const std::string url = "https://edge.forgecdn.net/files/7/new.jar";
  const json good = cf_listed_file(7, 5, "new.jar", url, kNewJar);
  json no_url = good;
  no_url["downloadUrl"] = "";
  // This copy keeps the right fingerprint and the next one keeps the right SHA-1, so together they
  // show that both values are checked and that one match does not excuse the other.
  json other_sha1 = good;
  other_sha1["hashes"] = json::array({{{"value", core::crypto::sha1_hex(kOldJar)}, {"algo", 1}}});
  json other_fingerprint = good;
  other_fingerprint["fileFingerprint"] = fingerprint_of(kOldJar);
  json no_hashes = good;
  no_hashes["hashes"] = json::array();
  // A fingerprint of 0 counts as none listed; with the hashes empty as well, nothing is left to
  // check the download against.
  no_hashes["fileFingerprint"] = 0;
  struct Case {
    std::string name;
    std::string key;
    std::optional<Answer> files;
    std::uint64_t file_id;
    Kind kind;
    std::string message;
    bool requests_made;
  };
  // A key of blanks and a tab counts as no key and has to be refused before any request. The other
  // cases do reach the platform. File 9 is not in the list, which holds only file 7, and the
  // message names both the file and the mod.
  const std::vector<Case> cases = {
      {"blank key", "  \t ", Answer{200, cf_list({good})}, 7, Kind::BadRequest, "CurseForge API key not configured on server", false},
      {"file not listed", std::string(tests::kTestCurseForgeKey), Answer{200, cf_list({good})}, 9, Kind::BadRequest, "File 9 not found for mod 5", true},
      {"no download address", std::string(tests::kTestCurseForgeKey), Answer{200, cf_list({no_url})}, 7, Kind::BadRequest,
       "CurseForge file has no direct download URL", true},
      {"platform failure", std::string(tests::kTestCurseForgeKey), Answer{404, "gone"}, 7, Kind::Upstream, "API returned HTTP 404: gone", true},
      {"nothing to check against", std::string(tests::kTestCurseForgeKey), Answer{200, cf_list({no_hashes})}, 7, Kind::BadRequest,
       "CurseForge lists no fingerprint or SHA-1 for file 7", true},
      {"SHA-1 differs", std::string(tests::kTestCurseForgeKey), Answer{200, cf_list({other_sha1})}, 7, Kind::Upstream,
       "Download failed: " + url + " does not match its published SHA-1", true},
      {"fingerprint differs", std::string(tests::kTestCurseForgeKey), Answer{200, cf_list({other_fingerprint})}, 7, Kind::Upstream,
       "Download failed: " + url + " does not match its published fingerprint", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mods = fresh_instance(c.key, "old.jar", "5", "curseforge", false);
    const auto before = rows();
    // The counter runs on through all the cases, so only its growth during this one says whether
    // the install asked the platform anything.
    const int requests_before = upstream().total_requests();
    if (c.files) upstream().put_json("/v1/mods/5/files", c.files->body, c.files->status);
    // The fingerprint lookup describes the good file in each case, so a refusal has to come from
    // the file list, the key or the download.
    upstream().post("/v1/fingerprints", cf_matches(good));
    upstream().put("/files/7/new.jar", kNewJar);
    auto installed = install_curseforge_mod(mods, 5, c.file_id);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind, c.kind);
    EXPECT_EQ(installed.error().message, c.message);
    EXPECT_EQ(upstream().total_requests() > requests_before, c.requests_made);
    EXPECT_EQ(names_in(mods_dir()), std::vector<std::string>{"old.jar"});
    EXPECT_EQ(tests::read_file(mods_dir() / "old.jar"), kOldJar);
    EXPECT_EQ(rows(), before);
  }
}

// An earlier CurseForge row counts as the same project whether it holds the mod id or the file id;
// the new row always records the mod id.
TEST_F(PlatformInstallTest, CurseforgeInstallRecordsThePlatformIdentityAndRetiresTheEarlierInstall) {
  const std::string url = "https://edge.forgecdn.net/files/7/new.jar";
  struct Case {
    std::string name;
    std::string old_id;
    std::string old_origin;
    bool old_disabled;
    std::vector<std::string> files_after;
    std::vector<std::string> rows_after;
  };
  // For mod 5 and file 7, rows with id "5" or "7" from CurseForge are retired, in whatever case
  // the origin is written. Id "5" from Modrinth belongs to another mod, so its jar and row stay.
  const std::vector<Case> cases = {
      {"row holding the mod id", "5", "curseforge", false, {"new.jar"}, {"new.jar"}},
      {"row holding the file id", "7", "curseforge", false, {"new.jar"}, {"new.jar"}},
      {"disabled earlier install", "5", "curseforge", true, {"new.jar.disabled"}, {"new.jar"}},
      {"disabled row holding the file id", "7", "curseforge", true, {"new.jar.disabled"}, {"new.jar"}},
      {"row holding the file id, origin in capitals", "7", "CurseForge", false, {"new.jar"}, {"new.jar"}},
      {"same id from Modrinth", "5", "modrinth", false, {"new.jar", "old.jar"}, {"old.jar", "new.jar"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mods = fresh_instance(std::string(tests::kTestCurseForgeKey), "old.jar", c.old_id, c.old_origin, c.old_disabled);
    // File id and mod id are different numbers on purpose, so that mixing them up would show in
    // the recorded id.
    const json file = cf_listed_file(7, 5, "new.jar", url, kNewJar);
    serve_curseforge(file, "/files/7/new.jar", kNewJar);

    auto installed = install_curseforge_mod(mods, 5, 7);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(installed->id, "5");
    // The title is the file's displayName, which cf_listed_file() builds as "Thing " plus the file
    // name.
    EXPECT_EQ(installed->title, "Thing new.jar");
    EXPECT_EQ(installed->sha1, core::crypto::sha1_hex(kNewJar));
    // The recorded fingerprint is compared with one computed from the jar's bytes.
    EXPECT_EQ(installed->murmur3, fingerprint_of(kNewJar));
    EXPECT_EQ(installed->origin, "curseforge");
    EXPECT_EQ(installed->download_url, url);
    // A disabled earlier install stays disabled after the update, also when its row was found by
    // the file id.
    EXPECT_EQ(installed->enabled, !c.old_disabled);
    EXPECT_EQ(names_in(mods_dir()), c.files_after);
    EXPECT_EQ(filenames(rows()), c.rows_after);
    EXPECT_EQ(rows().back(), *installed);
  }
}

}  // namespace
}  // namespace dravik::server::services::testing
