/*
 * Tests how a jar's row is matched to a CurseForge or Modrinth project and filled from it. The
 * strict checks, verify_curseforge_upload and verify_curseforge_download, return an error when the
 * jar is not the file it claims to be; the lenient functions leave a row alone when they cannot
 * identify it. The CurseForge path runs from a file named by its ids, or a fingerprint search,
 * through the choice of one match to the project's details. Small JSON builders produce the
 * platforms' answers, which the fixture's upstream serves, and its request counts show which
 * lookups were made. The last two tests call the helpers directly, without the upstream.
 */
#include "server/services/mods/mod_verification.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/server/services/mods/mods_test_support.hpp"

namespace dravik::server::services::testing {
namespace {

using nlohmann::json;

// The number also appears as text in the expected error sentences and in the expected search body,
// so changing it means changing those as well.
constexpr std::uint64_t kFingerprint = 4242;
// The local and the official SHA-1 differ in more than letter case, so the value an entry ends up
// with shows which side it came from.
constexpr std::string_view kLocalSha1 = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kOfficialSha1 = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

// An empty sha1 makes a file that lists no hashes, which leaves nothing to compare a SHA-1 with.
// Otherwise there is one hash with algo 1, the mark of a SHA-1.
json cf_file(std::int64_t id, std::int64_t mod_id, std::uint64_t fingerprint, std::string_view sha1,
             std::uint64_t length = 0) {
  json file = {{"id", id}, {"modId", mod_id}, {"fileFingerprint", fingerprint}, {"fileLength", length}};
  // json::array keeps the outer list an array; the inner braces become an object because each of
  // their elements is a pair that starts with a string.
  file["hashes"] = sha1.empty() ? json::array() : json::array({{{"value", sha1}, {"algo", 1}}});
  return file;
}

std::string matches(const std::vector<json>& files) {
  // Starts as an array on purpose: a default json is null, so with no files the answer would hold
  // null instead of an empty list of matches.
  json exact = json::array();
  for (const auto& file : files) exact.push_back({{"id", file["id"]}, {"file", file}});
  return json{{"data", {{"exactMatches", exact}}}}.dump();
}

// The logo has a thumbnail but an empty full-size address, and there are two authors, so the tests
// can see which picture is used and how the names are joined.
std::string cf_mod(std::int64_t id, std::string name) {
  return json{{"data",
               {{"id", id},
                {"name", name},
                {"slug", "the-slug"},
                {"summary", "A summary"},
                {"logo", {{"thumbnailUrl", "https://media.forgecdn.net/thumb.png"}, {"url", ""}}},
                {"authors", json::array({{{"name", "Ann"}}, {{"name", "Bo"}}})}}}}
      .dump();
}

// A jar not yet identified: its id is just its file name. The size of 1000 is the length that the
// named files in the table list too, so length alone can never tell them apart.
ModEntry jar_entry(std::uint64_t fingerprint = kFingerprint) {
  ModEntry entry;
  entry.filename = "thing.jar";
  entry.sha1 = std::string(kLocalSha1);
  entry.murmur3 = fingerprint;
  entry.file_size = 1000;
  entry.origin = "curseforge";
  entry.id = "thing.jar";
  return entry;
}

using VerificationTest = ModsFixture;

// The strict check, row by row of its decision table.
TEST_F(VerificationTest, StrictCheckFollowsItsDecisionTable) {
  // The three answers belong to the named file, the fingerprint search and the project. One left
  // out is served as a 404, so a case lists only the lookups that are meant to find something.
  struct Case {
    std::string name;
    std::string key;
    std::uint64_t fingerprint;
    std::optional<std::string> project_id, file_id;
    std::optional<Answer> file, search, mod;
    bool downloaded = false;
    // Outcome: an error, or the entry's id, SHA-1 and title.
    std::optional<ModServiceError> error;
    // Compared on success only. An unset title means that the entry must have none.
    std::optional<std::string> id, sha1, title;
  };
  // The route holds the bare numbers, so the case with ids " 10 " and "+77" is answered only if
  // both are read as 10 and 77.
  const std::string file_route = "/v1/mods/10/files/77";
  const std::string search_route = "/v1/fingerprints";
  const std::string mod_route = "/v1/mods/10";
  // Same length as the jar but fingerprint 1 instead of 4242: an upload naming this file is
  // refused, and for a download it does not count as identification either.
  const Answer named_by_length{200, json{{"data", cf_file(77, 10, 1, "cccccccccccccccccccccccccccccccccccccccc", 1000)}}.dump()};
  // The right fingerprint with another SHA-1. For an upload that is enough, and the entry keeps
  // the SHA-1 of its own.
  const Answer named_this_jar{200, json{{"data", cf_file(77, 10, kFingerprint, kOfficialSha1, 1000)}}.dump()};
  // The fingerprint decides. If the file found lists another one, an upload is refused as a bad
  // request and a download as an upstream failure. A differing SHA-1 is accepted for an upload but
  // refuses a download. A failed search refuses the jar, while a failed project lookup only leaves
  // the title unset: with a 500 there, the id still becomes 10. Where no file fits the ids, as
  // with file id 1 against files 5 and 6, the first match is taken.
  const std::vector<Case> cases = {
      {"blank key accepts unchanged", "  ", kFingerprint, "10", "77", {}, {}, {}, false, {}, "thing.jar",
       std::string(kLocalSha1), {}},
      {"fingerprint 0 refused", std::string(tests::kTestCurseForgeKey), 0, {}, {}, {}, {}, {}, false,
       ModServiceError::bad_request(std::string(kFingerprintFailed)), {}, {}, {}},
      {"both ids, named file has the jar's fingerprint", std::string(tests::kTestCurseForgeKey), kFingerprint, " 10 ", "+77",
       named_this_jar, {}, Answer{200, cf_mod(10, "Thing")}, false, {}, "10", std::string(kLocalSha1), "Thing"},
      {"both ids, named file of the same length but another fingerprint: refused", std::string(tests::kTestCurseForgeKey),
       kFingerprint, "10", "77", named_by_length, {}, Answer{200, cf_mod(10, "Thing")}, false,
       ModServiceError::bad_request("File verification failed: 'thing.jar' is not CurseForge file 77: its fingerprint "
                                    "is 4242, CurseForge lists 1."),
       {}, {}, {}},
      {"the search answers a file of another fingerprint: refused", std::string(tests::kTestCurseForgeKey), kFingerprint,
       {}, {}, {}, Answer{200, matches({cf_file(5, 10, 99, "")})}, Answer{200, cf_mod(10, "Thing")}, false,
       ModServiceError::bad_request("File verification failed: 'thing.jar' is not CurseForge file 5: its fingerprint "
                                    "is 4242, CurseForge lists 99."),
       {}, {}, {}},
      {"a download of another fingerprint: refused", std::string(tests::kTestCurseForgeKey), kFingerprint, {}, {}, {},
       Answer{200, matches({cf_file(5, 10, 99, "")})}, {}, true,
       ModServiceError::upstream("Download failed: thing.jar does not match CurseForge's fingerprint of file 5"), {}, {},
       {}},
      {"a download is not identified by length", std::string(tests::kTestCurseForgeKey), kFingerprint, "10", "77", named_by_length,
       Answer{200, matches({})}, {}, true,
       ModServiceError::bad_request("File verification failed: CurseForge does not recognize 'thing.jar' as an "
                                    "official mod file."),
       {}, {}, {}},
      {"search fails", std::string(tests::kTestCurseForgeKey), kFingerprint, {}, {}, {}, Answer{500, "boom"}, {}, false,
       ModServiceError::upstream("CurseForge fingerprint verification failed: API returned HTTP 500: boom"), {}, {},
       {}},
      {"search finds nothing", std::string(tests::kTestCurseForgeKey), kFingerprint, {}, {}, {}, Answer{200, matches({})}, {}, false,
       ModServiceError::bad_request("File verification failed: CurseForge does not recognize 'thing.jar' as an "
                                    "official mod file."),
       {}, {}, {}},
      {"only a mod id, the file is another mod's", std::string(tests::kTestCurseForgeKey), kFingerprint, "10", {}, {},
       Answer{200, matches({cf_file(5, 99, kFingerprint, "")})}, {}, false,
       ModServiceError::bad_request("Mod mismatch: Uploaded file is for mod ID 99, but you are installing mod ID 10. "
                                    "Please upload the correct file."),
       {}, {}, {}},
      {"neither of two files fits the ids, the first is the match", std::string(tests::kTestCurseForgeKey), kFingerprint, {}, "1", {},
       Answer{200, matches({cf_file(5, 10, kFingerprint, ""), cf_file(6, 11, kFingerprint, "")})},
       Answer{200, cf_mod(10, "First")}, false, {}, "10", std::string(kLocalSha1), "First"},
      {"differing SHA-1 of an upload: accepted, the jar's own kept", std::string(tests::kTestCurseForgeKey), kFingerprint, {}, {},
       {}, Answer{200, matches({cf_file(5, 10, kFingerprint, kOfficialSha1)})}, Answer{500, ""}, false, {}, "10",
       std::string(kLocalSha1), {}},
      {"differing SHA-1 of a download: refused", std::string(tests::kTestCurseForgeKey), kFingerprint, {}, {}, {},
       Answer{200, matches({cf_file(5, 10, kFingerprint, kOfficialSha1)})}, {}, true,
       ModServiceError::upstream("Download failed: thing.jar does not match CurseForge's SHA-1 of file 5"), {}, {}, {}},
  };
  // All cases share one upstream, so each round sets all three routes again; otherwise an answer
  // from the case before would still be served.
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto& upstream = this->upstream();
    const auto not_found = [](const std::optional<Answer>& answer) { return answer.value_or(Answer{404, "{}"}); };
    upstream.put_json(file_route, not_found(test.file).body, not_found(test.file).status);
    upstream.post(search_route, not_found(test.search).body, not_found(test.search).status);
    upstream.put_json(mod_route, not_found(test.mod).body, not_found(test.mod).status);
    // The counters run on through all the cases, so the checks below compare with the values from
    // just before the call.
    const int requests_before = upstream.total_requests();
    const int searches_before = upstream.requests(search_route);
    const auto mods = context(test.key);
    ModEntry entry = jar_entry(test.fingerprint);
    const ModEntry before = entry;
    // The views point into the strings held by cases, which outlive the call.
    const auto project = test.project_id ? std::optional<std::string_view>(*test.project_id) : std::nullopt;
    const auto file = test.file_id ? std::optional<std::string_view>(*test.file_id) : std::nullopt;
    const auto result = test.downloaded ? verify_curseforge_download(mods, entry, project, file)
                                        : verify_curseforge_upload(mods, entry, project, file);
    // A refused case ends here: the table fixes its error but says nothing about the entry's
    // fields.
    if (test.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *test.error);
      continue;
    }
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(entry.id, test.id);
    EXPECT_EQ(entry.sha1, test.sha1);
    EXPECT_EQ(entry.title, test.title);
    // With a blank key there is no one to ask, so the jar is accepted as it came: no field
    // changed, no request sent.
    if (test.key == "  ") {
      EXPECT_EQ(entry, before);
      EXPECT_EQ(upstream.total_requests(), requests_before);
    }
    // Reached by the one upload whose named file matched. Refused cases have already moved on to
    // the next round.
    if (test.file && !test.downloaded) {
      EXPECT_EQ(upstream.requests(search_route), searches_before) << "the direct lookup sufficed";
    }
  }
}

TEST_F(VerificationTest, StrictCheckEnrichesFromTheMod) {
  upstream().post("/v1/fingerprints", matches({cf_file(5, 10, kFingerprint, "")}));
  upstream().put_json("/v1/mods/10", cf_mod(10, "Thing"));
  // Starts with its file name as the id and ends with the project's number, which the search
  // answer supplies because no ids are passed.
  ModEntry entry = jar_entry();
  ASSERT_TRUE(verify_curseforge_upload(context(), entry, std::nullopt, std::nullopt));
  EXPECT_EQ(entry.id, "10");
  EXPECT_EQ(entry.title, "Thing");
  EXPECT_EQ(entry.description, "A summary");
  EXPECT_EQ(entry.icon_url, "https://media.forgecdn.net/thumb.png");
  EXPECT_EQ(entry.author, "Ann, Bo");
  // The project gives no web site of its own, so the link is made from its slug in the mc-mods
  // section.
  EXPECT_EQ(entry.project_url, "https://www.curseforge.com/minecraft/mc-mods/the-slug");
  EXPECT_EQ(entry.origin, "curseforge");
  // Compared as parsed JSON, so spacing does not matter; the fingerprint must be sent as a number
  // in a list.
  EXPECT_EQ(json::parse(upstream().last_post_body("/v1/fingerprints")), json::parse(R"({"fingerprints":[4242]})"));
}

// The lenient function answers true or false instead of an error. The rows it must skip come
// first, while the request count can still be checked against 0.
TEST_F(VerificationTest, LenientIdentification) {
  upstream().post("/v1/fingerprints", matches({cf_file(5, 10, kFingerprint, kOfficialSha1)}));
  upstream().put_json("/v1/mods/10", cf_mod(10, "Thing"));
  const auto mods = context();

  // CurseForge ids are numbers, so an id made of letters marks the row as Modrinth's and no search
  // is made, even though the fingerprint would be found.
  ModEntry modrinth_style = jar_entry();
  modrinth_style.origin = "direct";
  modrinth_style.id = "AANobbMI";
  EXPECT_FALSE(enrich_mod_from_curseforge(mods, modrinth_style));
  // Has no id to go by; the download host alone is enough to leave the row to Modrinth.
  ModEntry from_modrinth_host = jar_entry();
  from_modrinth_host.origin = "direct";
  from_modrinth_host.id.reset();
  from_modrinth_host.download_url = "https://cdn.modrinth.com/data/x.jar";
  EXPECT_FALSE(enrich_mod_from_curseforge(mods, from_modrinth_host));
  EXPECT_FALSE(enrich_mod_from_curseforge(context("  "), from_modrinth_host));
  EXPECT_EQ(upstream().total_requests(), 0);

  // Neither id nor address points to Modrinth, so the fingerprint is searched and the row turns
  // from "direct" into a CurseForge row with id 10.
  ModEntry direct = jar_entry();
  direct.origin = "direct";
  direct.id.reset();
  EXPECT_TRUE(enrich_mod_from_curseforge(mods, direct));
  EXPECT_EQ(direct.id, "10");
  EXPECT_EQ(direct.origin, "curseforge");
  EXPECT_EQ(direct.sha1, kLocalSha1) << "the jar's own SHA-1 stays";
  EXPECT_EQ(direct.title, "Thing");
  // The same row without a SHA-1, to show that the official one only fills a gap. It is taken as
  // CurseForge writes it, capitals included.
  ModEntry unhashed = jar_entry();
  unhashed.origin = "direct";
  unhashed.id.reset();
  unhashed.sha1.reset();
  EXPECT_TRUE(enrich_mod_from_curseforge(mods, unhashed));
  EXPECT_EQ(unhashed.sha1, kOfficialSha1) << "a row without a SHA-1 of its own takes CurseForge's";
}

TEST_F(VerificationTest, ModrinthEnrichment) {
  upstream().put_json("/v2/project/P1", R"({"id":"P1","slug":"","title":"Sodium","description":"Fast","author":"jelly",)"
                     R"("icon_url":"https://cdn.modrinth.com/icon.png","client_side":"unsupported","server_side":"UNSUPPORTED"})");
  const auto mods = context();
  // The origin is written with a capital M and the row is still filled, so letter case does not
  // matter here.
  ModEntry entry = row("sodium.jar", "P1", "Modrinth");
  enrich_mod_from_modrinth(mods, entry);
  // With client_side "unsupported" and server_side "UNSUPPORTED" in the answer, the row comes out
  // as a server mod.
  EXPECT_EQ(entry.side, core::export_::ModSide::server);
  EXPECT_EQ(entry.project_url, "https://modrinth.com/mod/");
  EXPECT_EQ(entry.slug, "");
  EXPECT_EQ(entry.title, "Sodium");
  EXPECT_EQ(entry.author, "jelly");

  // No route is set for P2. The function returns nothing, so a project that cannot be fetched
  // shows only in the row staying exactly as it was.
  ModEntry missing = row("gone.jar", "P2", "modrinth");
  const ModEntry before = missing;
  enrich_mod_from_modrinth(mods, missing);
  EXPECT_EQ(missing, before);
  ModEntry direct = row("d.jar", "P1", "direct");
  enrich_mod_from_modrinth(mods, direct);
  // One request for three calls: the second asked for P2, and the third was skipped for its
  // "direct" origin although its id is P1 as well.
  EXPECT_EQ(upstream().requests("/v2/project/P1"), 1);
}

TEST_F(VerificationTest, ModrinthLookupBySha1) {
  // The answer is keyed by the hash asked for. The lookup goes from SHA-1 "abc" to project P1 and
  // then fetches that project for title and icon.
  upstream().post("/v2/version_files", R"({"abc":{"id":"V1","project_id":"P1"}})");
  upstream().put_json("/v2/project/P1", R"({"id":"P1","slug":"","title":"Sodium","icon_url":"https://i/x.png"})");
  const auto mods = context();
  // A file name in place of an id is not usable as a Modrinth id, which is what lets the lookup
  // run.
  ModEntry entry = row("sodium.jar", "sodium.jar", "modrinth");
  entry.sha1 = "abc";
  EXPECT_TRUE(lookup_modrinth_by_sha1(mods, entry));
  EXPECT_EQ(entry.id, "P1");
  EXPECT_EQ(entry.title, "Sodium");
  EXPECT_EQ(entry.icon_url, "https://i/x.png");
  EXPECT_FALSE(entry.project_url) << "an empty slug gives no link here";
  EXPECT_EQ(json::parse(upstream().last_post_body("/v2/version_files")), json::parse(R"({"algorithm":"sha1","hashes":["abc"]})"));

  // P1 already is a usable id, so the row is left alone even though its SHA-1 would be found.
  ModEntry usable_id = row("a.jar", "P1", "modrinth");
  usable_id.sha1 = "abc";
  EXPECT_FALSE(lookup_modrinth_by_sha1(mods, usable_id));
  // The empty id qualifies for a lookup, but the answer holds only "abc" and not "def". The result
  // is false and the id stays empty.
  ModEntry unknown = row("b.jar", "", "modrinth");
  unknown.sha1 = "def";
  EXPECT_FALSE(lookup_modrinth_by_sha1(mods, unknown));
  EXPECT_EQ(unknown.id, "");
}

// Mod and pack rows are filled from a CurseForge project the same way; only
// the section of the site a page without a web site of its own is in differs.
TEST(CurseForgeProjectTest, ModAndPackRowsAreFilledAlike) {
  namespace curseforge = core::api::curseforge;
  struct Case {
    std::string name;
    curseforge::Mod project;
    std::optional<std::string> author;
    std::optional<std::string> icon_url;
    std::optional<std::string> page;  // in the section "sec"
  };
  // A project with every source filled in: slug, both logo addresses and a blank author between
  // two real ones, who must come out as "Ann, Bo" with no gap.
  curseforge::Mod full{.id = 7, .name = "Thing", .slug = "thing", .summary = "Does things"};
  full.logo = curseforge::Logo{.thumbnail_url = "https://t/thumb.png", .url = "https://t/full.png"};
  full.authors = {{.name = "Ann"}, {.name = "  "}, {.name = "Bo"}};
  // Copied before the changes, so full keeps its thumbnail. The project's own web site goes before
  // the slug page, and with the thumbnail emptied the full logo is used.
  curseforge::Mod site = full;
  site.links = curseforge::Links{.website_url = "https://thing.example"};
  site.logo->thumbnail_url.clear();
  // Without a slug the page is addressed by number, /projects/7. The one author is blank, so the
  // field stays unset and does not become an empty string.
  curseforge::Mod bare{.id = 7};
  bare.authors = {{.name = ""}};
  const std::vector<Case> cases = {
      {"slug page, thumbnail, blank author left out", full, "Ann, Bo", "https://t/thumb.png",
       "https://www.curseforge.com/minecraft/sec/thing"},
      {"own web site, full logo", site, "Ann, Bo", "https://t/full.png", "https://thing.example"},
      {"nothing but the id", bare, std::nullopt, std::nullopt, "https://www.curseforge.com/projects/7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rows start empty in each round, so nothing from the case before can pass for a filled
    // field.
    ModEntry mod;
    core::export_::PackEntry pack;
    apply_curseforge_project(mod, c.project, "sec");
    apply_curseforge_project(pack, c.project, "sec");
    EXPECT_EQ(mod.author, c.author);
    EXPECT_EQ(mod.icon_url, c.icon_url);
    EXPECT_EQ(mod.project_url, c.page);
    EXPECT_EQ(mod.origin, "curseforge");
    // An empty name leaves the title unset, as "nothing but the id" shows.
    EXPECT_EQ(mod.title, c.project.name.empty() ? std::nullopt : std::optional(c.project.name));
    // The pack row is compared with the mod row, which has just been checked against the table; a
    // field filled in only one of them would fail here.
    EXPECT_EQ(pack.title, mod.title);
    EXPECT_EQ(pack.description, mod.description);
    EXPECT_EQ(pack.author, mod.author);
    EXPECT_EQ(pack.icon_url, mod.icon_url);
    EXPECT_EQ(pack.project_url, mod.project_url);
    EXPECT_EQ(pack.origin, mod.origin);
  }
}

// The file a fingerprint search's answer was meant to be: by file id, then
// project id, then listed SHA-1 (case and white space aside), else the first.
TEST(CurseForgeProjectTest, TheMatchPickedIsTheFileMeant) {
  namespace curseforge = core::api::curseforge;
  // Makes a file that lists a single SHA-1, the only hash the choice looks at.
  const auto file = [](std::int64_t id, std::int64_t mod_id, std::string sha1) {
    curseforge::File listed{.id = id, .mod_id = mod_id};
    listed.hashes = {{.value = std::move(sha1), .algo = curseforge::kSha1Algorithm}};
    return listed;
  };
  // Ids, projects and hashes all differ from file to file, so the id picked shows which rule chose
  // it. " BB " has capitals and spaces to test the loose comparison.
  const std::vector<curseforge::File> files = {file(1, 10, "aa"), file(2, 20, " BB "), file(3, 30, "cc")};
  struct Case {
    std::string name;
    std::optional<std::string> sha1;
    std::optional<std::int64_t> project_id, file_id;
    std::int64_t picked;
  };
  // In the first case each clue points to another file: "aa" to 1, project 30 to 3, file id 2 to
  // 2, and the file id wins. File id 9 is not listed, so project 30 decides and gives 3. With
  // project 99 unknown too, "bb" finds " BB " and gives 2. "dd" matches nothing, which leaves the
  // first.
  const std::vector<Case> cases = {
      {"file id first", "aa", 30, 2, 2},
      {"then project id", "aa", 30, 9, 3},
      {"then SHA-1", "bb", 99, 9, 2},
      {"else the first", "dd", std::nullopt, std::nullopt, 1},
      {"no SHA-1", std::nullopt, std::nullopt, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_curseforge_match(files, c.sha1, c.project_id, c.file_id).id, c.picked) << c.name;
  }
}

}  // namespace
}  // namespace dravik::server::services::testing
