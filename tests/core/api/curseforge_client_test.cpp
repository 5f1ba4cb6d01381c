/*
 * Checks the CurseForge client against a stub platform: a test sets the answer for a path, calls
 * the client, then compares the decoded result, the error text, the log lines or the requests the
 * stub recorded. The stub is the state shared within a test, while clients are mostly built anew
 * for each call. Setting an answer again for the same path replaces the earlier one, which the
 * table loops depend on. Single records are expected to decode strictly, lists leniently.
 */
#include "core/api/curseforge/client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/api/curseforge/api_key.hpp"
#include "tests/core/api/platform_stub.hpp"
#include "tests/server/log_capture.hpp"

namespace dravik::core::api::curseforge {
namespace {

using testing::PlatformStub;

constexpr std::string_view kKey = "test-key-0123";
// Two tests share this complete file answer: one needs it to decode, the other compares its
// fields, so a value changed here must be changed there too.
constexpr std::string_view kFileBody = R"({"data":{"id":7,"modId":3,"displayName":"Mod 1.0","fileName":"mod-1.0.jar",)"
                                       R"("downloadUrl":"https://edge.forgecdn.net/files/7/mod-1.0.jar",)"
                                       R"("fileFingerprint":12345,"length":2048,)"
                                       R"("hashes":[{"value":"abc","algo":1}],"gameVersions":["1.20.1"]}})";

class CurseForgeClientTest : public ::testing::Test {
 protected:
  // Starts from the client's own default options and only reroutes them, so the requests keep
  // their real host name and headers while they end at the stub. low_speed bounds how long a
  // silent answer is waited for; tests that want that failure pass a shorter one.
  Client client(std::string_view key = kKey, std::chrono::seconds low_speed = std::chrono::seconds(5)) const {
    return Client(key, stub_.routed(Client::default_options(), low_speed));
  }

  // GoogleTest builds a new fixture for each test, so the recorded requests start empty. The
  // clients are routed here, so the stub has to outlive them.
  PlatformStub stub_;
};

TEST_F(CurseForgeClientTest, SearchRequestsCarryTheFiltersInOrderWithFormEncoding) {
  struct Case {
    SearchQuery query;
    std::string target;
  };
  // The target is cut around the class id and the search text. The optional game version and
  // loader follow after the tail.
  const std::string head = "/v1/mods/search?gameId=432&classId=";
  const std::string tail = "&sortField=1&sortOrder=desc&pageSize=25";
  // In the first case the blank becomes "+", "&" becomes %26, each UTF-8 byte is escaped by itself
  // and "~" is escaped too. A kind may be in capitals but is not trimmed: "Shaders" selects 6552,
  // " shaders" falls back to 6. The game version is trimmed, and a blank one is left out. The
  // loader also ignores case but not blanks, so "NeoForge" adds type 6 while " fabric" adds
  // nothing.
  const Case cases[] = {
      {{.text = "a b&\xC3\xA9*-._~"}, head + "6&searchFilter=a+b%26%C3%A9*-._%7E" + tail},
      {{.text = "", .kind = "Shaders"}, head + "6552&searchFilter=" + tail},
      {{.text = "x", .kind = " shaders"}, head + "6&searchFilter=x" + tail},
      {{.text = "x", .kind = "MODPACKS"}, head + "4471&searchFilter=x" + tail},
      {{.text = "x", .kind = "bukkit"}, head + "5&searchFilter=x" + tail},
      {{.text = "x", .game_version = " 1.20.1 ", .loader = "NeoForge"},
       head + "6&searchFilter=x" + tail + "&gameVersion=1.20.1&modLoaderType=6"},
      {{.text = "x", .game_version = "   ", .loader = "vanilla"}, head + "6&searchFilter=x" + tail},
      {{.text = "x", .loader = " fabric"}, head + "6&searchFilter=x" + tail},
      {{.text = "x", .loader = "Quilt"}, head + "6&searchFilter=x" + tail + "&modLoaderType=5"},
  };
  stub_.answer_with("/v1/mods/search", 200, R"({"data":[]})");
  // Searches run in table order, so request i below belongs to case i.
  for (const Case& c : cases) ASSERT_TRUE(client().search(c.query));

  const auto requests = stub_.requests();
  // Has to stop the test on a mismatch, because the loop indexes the cases by request number.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].host, "api.curseforge.com");
    EXPECT_EQ(requests[i].target, cases[i].target);
    // Comparing the whole list of values also fails when the header is sent twice.
    EXPECT_EQ(requests[i].header_values("x-api-key"), std::vector<std::string>{std::string(kKey)});
    EXPECT_EQ(requests[i].header_values("Accept"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(requests[i].header_values("User-Agent"), std::vector<std::string>{std::string(kUserAgent)});
  }
}

TEST_F(CurseForgeClientTest, FingerprintMatchPostsTheListAndKeepsOnlyDecodableFiles) {
  // Of the five matches, the second has a file without an id, the third has no file and the fourth
  // is a bare number. Those three are skipped without failing the answer, which leaves the files
  // 11 and 44 in their order.
  stub_.answer_with("/v1/fingerprints", 200,
                    R"({"data":{"isCacheBuilt":true,"exactMatches":[)"
                    R"({"id":1,"file":{"id":11,"modId":1,"fileName":"a.jar"}},)"
                    R"({"id":2,"file":{"modId":2}},)"
                    R"({"id":3},5,)"
                    R"({"id":4,"file":{"id":44,"length":9}}],"unmatchedFingerprints":[3]}})");
  // The largest unsigned 64-bit value shows that numbers are written in full, without passing
  // through a signed or floating type. The repeated 3 shows that the list is neither sorted nor
  // stripped of repeats.
  const std::vector<std::uint64_t> fingerprints = {3, 18446744073709551615ull, 3};
  auto files = client().match_fingerprints(fingerprints);
  ASSERT_TRUE(files) << files.error().text();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].id, 11);
  EXPECT_EQ((*files)[0].file_name, "a.jar");
  EXPECT_EQ((*files)[1].length, 9u);

  auto none = client().match_fingerprints({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 1u);  // the empty list asked nothing
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/fingerprints");
  EXPECT_EQ(requests[0].body, R"({"fingerprints":[3,18446744073709551615,3]})");
  EXPECT_EQ(requests[0].header_values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(requests[0].header_values("x-api-key"), std::vector<std::string>{std::string(kKey)});
  EXPECT_EQ(requests[0].header_values("User-Agent"), std::vector<std::string>{std::string(kUserAgent)});
  // The loop also passes when no Accept header is sent; it only rules out the JSON value that the
  // search requests carry.
  for (const auto& accept : requests[0].header_values("Accept")) EXPECT_NE(accept, "application/json");
}

TEST_F(CurseForgeClientTest, FingerprintAnswersWithoutMatchesGiveNothingAndNonJsonIsDecode) {
  // All four bodies are valid JSON without an array at data.exactMatches: the key is absent, data
  // is an array, exactMatches is an object, or the top level is an array. Each counts as no match,
  // not as an error.
  for (const std::string body : {R"({})", R"({"data":[]})", R"({"data":{"exactMatches":{}}})", R"([1])"}) {
    stub_.answer_with("/v1/fingerprints", 200, body);
    const std::vector<std::uint64_t> one = {1};
    auto files = client().match_fingerprints(one);
    ASSERT_TRUE(files) << body;
    EXPECT_TRUE(files->empty()) << body;
  }
  // The "n" reads as the start of null and the "o" after it breaks that word, hence column 2.
  stub_.answer_with("/v1/fingerprints", 200, "nope");
  const std::vector<std::uint64_t> one = {1};
  auto files = client().match_fingerprints(one);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().text(), "failed to decode API response: expected ident at line 1 column 2");
}

TEST_F(CurseForgeClientTest, KeysAreNormalisedAndAMissingOrUnsafeKeySendsNothing) {
  stub_.answer_with("/v1/mods/3", 200, R"({"data":{"id":3}})");
  // The outer blanks go first, then the double quotes, then the single quotes, which leaves the
  // bare word for the header.
  ASSERT_TRUE(client(" \"'quoted'\" ").mod(3));
  ASSERT_EQ(stub_.requests().size(), 1u);
  EXPECT_EQ(stub_.requests()[0].header_values("x-api-key"), std::vector<std::string>{"quoted"});

  struct Case {
    std::string key;
    std::string text_start;
  };
  // The first two keys normalise to nothing. The last two hold control characters, which a header
  // value may not carry; the line break would otherwise begin a second header.
  const Case refused[] = {
      {"", "HTTP request failed: CurseForge API key not configured"},
      {"  \"\"''  ", "HTTP request failed: CurseForge API key not configured"},
      {"abc\r\nX-Injected: 1", "HTTP request failed: The value of the HTTP header 'x-api-key' contains"},
      {"abc\x01", "HTTP request failed: The value of the HTTP header 'x-api-key' contains"},
  };
  for (const Case& c : refused) {
    auto mod = client(c.key).mod(3);
    ASSERT_FALSE(mod) << c.key;
    // A refused key is reported as a transport failure although nothing was sent, so callers meet
    // it under the same kind as a lost connection.
    EXPECT_EQ(mod.error().kind, PlatformApiError::Kind::Transport);
    EXPECT_TRUE(mod.error().text().starts_with(c.text_start)) << mod.error().text();
  }
  // The one request is still that of the quoted key, so no refused key reached the stub.
  EXPECT_EQ(stub_.requests().size(), 1u);
}

TEST(CurseForgeApiKeyTest, NormalisationStripsBlanksThenDoubleThenSingleQuotes) {
  // Each kind of character is stripped once, in a fixed order. Double quotes inside single quotes
  // therefore survive, and so do blanks inside double quotes, since their turn has passed when
  // they come to the edge. Several quotes in a row all go, a quote in the middle stays, and the
  // no-break and ideographic spaces count as blanks.
  const std::pair<std::string, std::string> cases[] = {
      {"  \"abc\"  ", "abc"},     {"\"'abc'\"", "abc"},          {"'\"abc\"'", "\"abc\""},
      {"\" abc \"", " abc "},     {"\u00A0abc\u3000", "abc"},   {"\"\"''", ""},
      {"   ", ""},                {"a\"b", "a\"b"},              {"\"\"abc\"", "abc"},
  };
  for (const auto& [key, normalised] : cases) EXPECT_EQ(normalize_api_key(key), normalised) << key;
}

TEST_F(CurseForgeClientTest, SingleRecordAnswersDecodeStrictlyOrNameWhatIsMissing) {
  struct Case {
    std::string body;
    std::string error;  // empty: decodes
  };
  // fileLength is accepted as another name for length, so a body with both has a duplicate field.
  // A null downloadUrl is allowed and a null fileName is not. A body without a data member, even
  // an array, becomes a 404 naming the requested ids, whereas a data member that is null is a
  // decode failure.
  const Case cases[] = {
      {std::string(kFileBody), ""},
      {R"({"data":{"id":7,"downloadUrl":null}})", ""},
      {R"({"data":{"id":7,"fileLength":5}})", ""},
      {R"({"data":{"id":7,"length":5,"fileLength":5}})", "failed to decode API response: duplicate field `length`"},
      {R"({"data":{"id":7,"hashes":null}})",
       "failed to decode API response: invalid type: null, expected a sequence"},
      {R"({"data":{"id":7,"fileName":null}})",
       "failed to decode API response: invalid type: null, expected a string"},
      {R"({"data":{"id":"7"}})", "failed to decode API response: invalid type: string \"7\", expected i64"},
      {R"({"data":{"modId":3}})", "failed to decode API response: missing field `id`"},
      {R"({"data":{"id":7,"hashes":[{"value":"x"}]}})", "failed to decode API response: missing field `algo`"},
      {R"({"data":null})", "failed to decode API response: invalid type: null, expected struct CurseForgeFile"},
      {R"({"error":"gone"})", "API returned HTTP 404: CurseForge file 7 for mod 3 not found"},
      {R"([1,2])", "API returned HTTP 404: CurseForge file 7 for mod 3 not found"},
      {R"({"data":)", "failed to decode API response: EOF while parsing a value at line 1 column 8"},
  };
  for (const Case& c : cases) {
    stub_.answer_with("/v1/mods/3/files/7", 200, c.body);
    auto file = client().file(3, 7);
    if (c.error.empty()) {
      ASSERT_TRUE(file) << c.body << ": " << file.error().text();
      EXPECT_EQ(file->id, 7);
      // The null and absent addresses come out as empty text, and only the full body has a real
      // one.
      EXPECT_TRUE(file->download_url.empty() || file->download_url.starts_with("https://")) << c.body;
    } else {
      ASSERT_FALSE(file) << c.body;
      EXPECT_EQ(file.error().text(), c.error) << c.body;
    }
  }
}

TEST_F(CurseForgeClientTest, AFullFileAndModDecodeEveryField) {
  stub_.answer_with("/v1/mods/3/files/7", 200, std::string(kFileBody));
  auto file = client().file(3, 7);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->mod_id, 3);
  EXPECT_EQ(file->display_name, "Mod 1.0");
  EXPECT_EQ(file->fingerprint, 12345u);
  EXPECT_EQ(file->length, 2048u);
  ASSERT_EQ(file->hashes.size(), 1u);
  // Ties the number 1 in the answer to the constant that the code compares with.
  EXPECT_EQ(file->hashes[0].algo, kSha1Algorithm);
  EXPECT_EQ(file->game_versions, std::vector<std::string>{"1.20.1"});

  // The null wikiUrl and the author with a null id and no name must not fail the mod; both authors
  // are kept.
  stub_.answer_with("/v1/mods/3", 200,
                    R"({"data":{"id":3,"name":"N","slug":"s","summary":"S","downloadCount":99,)"
                    R"("links":{"websiteUrl":"w","wikiUrl":null},"logo":{"id":1,"modId":3,"url":"u"},)"
                    R"("latestFiles":[{"id":7}],"authors":[{"name":"A","url":"au"},{"id":null}]}})");
  auto mod = client().mod(3);
  ASSERT_TRUE(mod) << mod.error().text();
  EXPECT_EQ(mod->download_count, 99u);
  ASSERT_TRUE(mod->links);
  EXPECT_EQ(mod->links->website_url, "w");
  EXPECT_FALSE(mod->links->wiki_url);
  ASSERT_TRUE(mod->logo);
  EXPECT_EQ(mod->logo->mod_id, 3);
  ASSERT_EQ(mod->latest_files.size(), 1u);
  ASSERT_EQ(mod->authors.size(), 2u);
  EXPECT_EQ(mod->authors[0].url, "au");

  // Whole sub-objects may be null and come out as absent, while absent texts come out empty.
  stub_.answer_with("/v1/mods/4", 200, R"({"data":{"id":4,"links":null,"logo":null}})");
  auto bare = client().mod(4);
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_FALSE(bare->links);
  EXPECT_FALSE(bare->logo);
  EXPECT_TRUE(bare->name.empty());
}

TEST_F(CurseForgeClientTest, ListAnswersOfAnyShapeGiveAListAndLogWhyOneWasDropped) {
  struct Case {
    std::string body;
    std::size_t count;
    std::string log;  // the error lines written, in order
  };
  // The list is found directly in data or one level deeper in data.data; other valid JSON gives an
  // empty list without a log line. One undecodable element drops the entire list, so the good id 1
  // is lost with its neighbour, unlike in the fingerprint answer. Error lines appear only for such
  // an element or for a body that is not JSON.
  const Case cases[] = {
      {R"({"data":[{"id":1},{"id":2}]})", 2, ""},
      {R"({"data":{"data":[{"id":1}]}})", 1, ""},
      {R"([{"id":1}])", 0, ""},
      {R"({"error":1})", 0, ""},
      {R"({"data":"x"})", 0, ""},
      {R"({"data":null})", 0, ""},
      {R"({"data":[{"id":1},{"name":"no id"}]})", 0,
       "ERROR dravik_core::api::curseforge: Failed to deserialize CurseForge data array: missing field `id`\n"},
      {R"({"data":{"data":[{"id":null}]}})", 0,
       "ERROR dravik_core::api::curseforge: Failed to deserialize nested CurseForge data array: "
       "invalid type: null, expected i64\n"},
      {"not json", 0,
       "ERROR dravik_core::api::curseforge: Failed to parse CurseForge JSON response: "
       "expected ident at line 1 column 2\n"},
  };
  for (const Case& c : cases) {
    // Begins before the call and ends with the pass through the loop, so the lines compared belong
    // to this case alone.
    tests::LogCapture capture;
    stub_.answer_with("/v1/mods/3/files", 200, c.body);
    auto files = client().mod_files(3);
    ASSERT_TRUE(files) << c.body;
    EXPECT_EQ(files->size(), c.count) << c.body;
    EXPECT_EQ(capture.lines(), c.log) << c.body;
  }
  EXPECT_EQ(stub_.requests().back().target, "/v1/mods/3/files?pageSize=50");
}

TEST_F(CurseForgeClientTest, SearchLogsTheQueryAndTheSummaryEvenForAnUnreadableAnswer) {
  tests::LogCapture capture;
  // A lone brace is one byte of unfinished JSON, which explains both the "1 bytes" and the column
  // in the expected lines.
  stub_.answer_with("/v1/mods/search", 200, "{");
  auto mods = client().search({.text = "x", .kind = "shader"});
  ASSERT_TRUE(mods);
  EXPECT_TRUE(mods->empty());
  // Compared as one text, so the order counts too: the query, then the parse error, then the
  // summary with no hits.
  EXPECT_EQ(capture.lines(),
            "INFO dravik_core::api::curseforge: Querying CurseForge API: https://api.curseforge.com/v1/mods/search?"
            "gameId=432&classId=6552&searchFilter=x&sortField=1&sortOrder=desc&pageSize=25\n"
            "ERROR dravik_core::api::curseforge: Failed to parse CurseForge JSON response: "
            "EOF while parsing an object at line 1 column 1\n"
            "INFO dravik_core::api::curseforge: CurseForge API responded (1 bytes) -> parsed 0 hit(s) for classId 6552\n");
}

TEST_F(CurseForgeClientTest, StatusAndTransportFailuresCarryTheirTexts) {
  // The body ends in a line break to show that it is put into the error text untouched.
  stub_.answer_with("/v1/mods/3", 404, "{\"error\": \"Not Found\"}\n");
  auto missing = client().mod(3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, PlatformApiError::Kind::Status);
  EXPECT_EQ(missing.error().text(), "API returned HTTP 404: {\"error\": \"Not Found\"}\n");

  stub_.answer_with("/v1/mods/3/files", 429, "slow down");
  auto limited = client().mod_files(3);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().text(), "API returned HTTP 429: slow down");

  // A platform that accepts and then says nothing is given up on by the low-speed rule.
  const Client waiting(kKey, stub_.routed(Client::default_options(), std::chrono::seconds(1)),
                       "https://api.curseforge.com/stall?");
  // The address given to this client ends in "?", so what the client appends falls into the query
  // and the path the stub sees remains "/stall".
  auto stall = waiting.mod(1);
  // Comes after the call has returned, so the failure is due to the client's one-second limit and
  // not to the stub letting go.
  stub_.release();
  ASSERT_FALSE(stall);
  EXPECT_EQ(stall.error().kind, PlatformApiError::Kind::Transport);
  EXPECT_TRUE(stall.error().text().starts_with("HTTP request failed: The request to ")) << stall.error().text();
}

}  // namespace
}  // namespace dravik::core::api::curseforge
