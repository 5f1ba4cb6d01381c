/*
 * Checks the Modrinth client against a stub platform: a test sets the answers by path, calls the
 * client, then compares the recorded requests or the decoded records. Decoding is expected to be
 * strict, so a wrong element fails the answer as a whole and the error says where in the body it
 * was found. Those positions are part of the expected texts, so editing a body usually means
 * counting its columns again.
 */
#include "core/api/modrinth/client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/api/platform_stub.hpp"

namespace dravik::core::api::modrinth {
namespace {

using testing::PlatformStub;

// Serves both as a value of the digest map and as an element of a version list. The null changelog
// and the null version_id of the dependency cover members that may be absent.
constexpr std::string_view kVersion =
    R"({"id":"v1","project_id":"p1","name":"One","version_number":"1.0","changelog":null,"url":"u",)"
    R"("game_versions":["1.20.1"],"loaders":["fabric"],)"
    R"("files":[{"hashes":{"sha1":"aa","sha512":"bb"},"url":"https://cdn.modrinth.com/x.jar",)"
    R"("filename":"x.jar","primary":true,"size":10}],)"
    R"("dependencies":[{"project_id":"dep","dependency_type":"required","version_id":null}]})";

class ModrinthClientTest : public ::testing::Test {
 protected:
  // Keeps the client's default options and only reroutes them to stub_, which has to outlive the
  // client.
  Client client() const { return Client(stub_.routed(Client::default_options())); }

  PlatformStub stub_;
};

TEST_F(ModrinthClientTest, RequestsCarryFacetsFiltersAndOneUserAgent) {
  stub_.answer_with("/v2/search", 200, R"({"hits":[]})");
  stub_.answer_with("/v2/project/a+b/version", 200, "[]");
  stub_.answer_with("/v2/project/sodium/version", 200, "[]");
  const Client modrinth = client();
  // The filters become one JSON list of lists, encoded into facets. Decoded, the second search
  // sends [["versions:1.20.1"],["categories:fabric"],["project_type:mod"]]. Without a filter the
  // parameter is left out, as in the first search. A blank game version is dropped, but a loader
  // with blanks around it is sent untrimmed.
  const SearchQuery searches[] = {
      {.text = "a b&\xC3\xA9"},
      {.text = "x", .game_version = "1.20.1", .loader = "fabric", .project_type = "mod"},
      {.text = "", .project_type = "shader"},
      {.text = "x", .game_version = "  ", .loader = " neoforge "},
  };
  for (const auto& query : searches) ASSERT_TRUE(modrinth.search(query));
  // The project name is form-encoded in the path as well, so the stub's answer has to be set under
  // "a+b".
  ASSERT_TRUE(modrinth.project_versions("a b", std::nullopt, std::nullopt));
  // The blanks around the game version are sent as "+", while the empty one in the next call
  // leaves out its parameter.
  ASSERT_TRUE(modrinth.project_versions("sodium", " 1.20.1 ", "fabric"));
  ASSERT_TRUE(modrinth.project_versions("sodium", "", "quilt"));

  const std::vector<std::string> targets = {
      "/v2/search?query=a+b%26%C3%A9&limit=25",
      "/v2/search?query=x&facets=%5B%5B%22versions%3A1.20.1%22%5D%2C%5B%22categories%3Afabric%22%5D%2C%5B%22"
      "project_type%3Amod%22%5D%5D&limit=25",
      "/v2/search?query=&facets=%5B%5B%22project_type%3Ashader%22%5D%5D&limit=25",
      "/v2/search?query=x&facets=%5B%5B%22categories%3A+neoforge+%22%5D%5D&limit=25",
      "/v2/project/a+b/version",
      "/v2/project/sodium/version?game_versions=%5B%22+1.20.1+%22%5D&loaders=%5B%22fabric%22%5D",
      "/v2/project/sodium/version?loaders=%5B%22quilt%22%5D",
  };
  const auto requests = stub_.requests();
  // Has to stop the test on a mismatch, because the loop below indexes the requests by target.
  ASSERT_EQ(requests.size(), targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].host, "api.modrinth.com");
    EXPECT_EQ(requests[i].target, targets[i]);
    EXPECT_EQ(requests[i].header_values("User-Agent"), std::vector<std::string>{std::string(kUserAgent)});
    EXPECT_TRUE(requests[i].header_values("x-api-key").empty());
    for (const auto& accept : requests[i].header_values("Accept")) EXPECT_NE(accept, "application/json");
  }
}

TEST_F(ModrinthClientTest, VersionFilesPostsSortedKeysAndReadsTheMap) {
  stub_.answer_with("/v2/version_files", 200, std::string(R"({"aa":)") + std::string(kVersion) + "}");
  // The answer knows only "aa", so the other digest is simply not in the map and the call still
  // succeeds.
  const std::vector<std::string> digests = {"aa", "b\"c", "aa"};
  auto versions = client().version_files(digests);
  ASSERT_TRUE(versions) << versions.error().text();
  ASSERT_EQ(versions->size(), 1u);
  const Version& version = versions->at("aa");
  EXPECT_EQ(version.project_id, "p1");
  EXPECT_FALSE(version.changelog);
  ASSERT_EQ(version.files.size(), 1u);
  EXPECT_TRUE(version.files[0].primary);
  EXPECT_EQ(version.files[0].size, 10u);
  EXPECT_EQ(find_sha1_hash(version.files[0]), "aa");
  ASSERT_EQ(version.dependencies.size(), 1u);
  EXPECT_EQ(version.dependencies[0].dependency_type, "required");
  EXPECT_FALSE(version.dependencies[0].version_id);

  const auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v2/version_files");
  // The digests go out in the caller's order with the repeat kept, and the quote inside one is
  // escaped. Only the keys of the object are sorted.
  EXPECT_EQ(requests[0].body, R"({"algorithm":"sha1","hashes":["aa","b\"c","aa"]})");
  EXPECT_EQ(requests[0].header_values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(requests[0].header_values("User-Agent"), std::vector<std::string>{std::string(kUserAgent)});
}

TEST(ModrinthRecordsTest, Sha1IsTheExactKeyOnly) {
  EXPECT_FALSE(find_sha1_hash({}));
  // Another algorithm does not serve as a fallback, and the key is compared with its case.
  EXPECT_FALSE(find_sha1_hash({.hashes = {{"sha512", "x"}, {"SHA1", "y"}}}));
  EXPECT_EQ(find_sha1_hash({.hashes = {{"sha1", "z"}}}), "z");
}

TEST_F(ModrinthClientTest, AnswersAreDecodedStrictly) {
  struct Case {
    std::string body;
    std::string error;  // empty: decodes
    std::size_t hits = 0;
  };
  const std::string hit = R"({"project_id":"p","title":"T","client_side":null,"downloads":5,"versions":["1.20"]})";
  // Unknown members are ignored and blanks after the document are allowed, but other text after it
  // is an error. An optional side may be null; an icon_url may not. A missing field is reported at
  // the closing brace of the object that lacks it: the hit with only a title ends at column 22. An
  // empty body fails at column 0.
  const Case cases[] = {
      {R"({"hits":[]})", ""},
      {"{\"hits\":[" + hit + "," + hit + "]} \n\t ", "", 2},
      {R"({"hits":[{"project_id":"p","server_side":"required","extra":{"a":[1]}}],"total_hits":1})", "", 1},
      {R"({})", "failed to decode API response: missing field `hits` at line 1 column 2"},
      {R"({"hits":null})", "failed to decode API response: invalid type: null, expected a sequence at line 1 column 12"},
      {R"({"hits":[{"title":"t"}]})", "failed to decode API response: missing field `project_id` at line 1 column 22"},
      {R"({"hits":[{"project_id":"p","icon_url":null}]})",
       "failed to decode API response: invalid type: null, expected a string at line 1 column 42"},
      {R"({"hits":[{"project_id":"p","downloads":-1}]})",
       "failed to decode API response: invalid value: integer `-1`, expected u64 at line 1 column 41"},
      {R"({"hits":[]} x)", "failed to decode API response: trailing characters at line 1 column 13"},
      {R"({"hits":[]}{})", "failed to decode API response: trailing characters at line 1 column 12"},
      {"", "failed to decode API response: EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    stub_.answer_with("/v2/search", 200, c.body);
    auto hits = client().search({.text = "x"});
    if (c.error.empty()) {
      ASSERT_TRUE(hits) << c.body << ": " << hits.error().text();
      EXPECT_EQ(hits->size(), c.hits);
    } else {
      ASSERT_FALSE(hits) << c.body;
      EXPECT_EQ(hits.error().kind, PlatformApiError::Kind::Decode);
      EXPECT_EQ(hits.error().text(), c.error) << c.body;
    }
  }
}

TEST_F(ModrinthClientTest, ProjectsAndVersionListsNeedTheirIds) {
  stub_.answer_with("/v2/project/p", 200, R"({"id":"p","slug":"s","client_side":"optional"})");
  auto project = client().project("p");
  ASSERT_TRUE(project) << project.error().text();
  EXPECT_EQ(project->client_side, "optional");
  EXPECT_FALSE(project->server_side);

  stub_.answer_with("/v2/project/q", 200, R"({"slug":"s"})");
  auto missing = client().project("q");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "failed to decode API response: missing field `id` at line 1 column 12");

  // The first version is complete, but the second lacks its project_id, so the call fails and no
  // partial list is returned.
  stub_.answer_with("/v2/project/p/version", 200, "[" + std::string(kVersion) + R"(,{"id":"v2"}])");
  auto versions = client().project_versions("p", std::nullopt, std::nullopt);
  ASSERT_FALSE(versions);
  EXPECT_TRUE(versions.error().text().starts_with("failed to decode API response: missing field `project_id`"));

  // A single object where a list is expected is an error too, not a list of one.
  stub_.answer_with("/v2/project/p/version", 200, R"({"id":"v1"})");
  ASSERT_FALSE(client().project_versions("p", std::nullopt, std::nullopt));

  stub_.answer_with("/v2/project/gone", 404, R"({"error":"not_found"})");
  auto gone = client().project("gone");
  ASSERT_FALSE(gone);
  // The status decides before any decoding, so the JSON body is quoted as it came.
  EXPECT_EQ(gone.error().text(), R"(API returned HTTP 404: {"error":"not_found"})");
}

}  // namespace
}  // namespace dravik::core::api::modrinth
