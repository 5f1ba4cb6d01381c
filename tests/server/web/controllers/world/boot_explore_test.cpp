// Boot-and-explore against the fake game server: the seed is the one line
// it changes, the EULA is accepted and a stopped server starts.
#include "server/web/controllers/world/boot_explore.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <utility>

#include "server/instance/eula.hpp"
#include "tests/server/web/controllers/world/live_map_fixture.hpp"

namespace dravik::tests {
namespace {

using nlohmann::json;

// Binary mode keeps line endings as they are on disk, which the byte-for-byte comparisons below
// rely on.
std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and the
// next request sees all of it.
void write_bytes(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

class BootExploreTest : public LiveMapFixture {
 protected:
  void SetUp() override { start_live_map(); }
};

TEST_F(BootExploreTest, AStoppedServerIsSeededAcceptedAndStarted) {
  const std::string id = placed_instance("Booted");
  // The seed is sent with spaces around it and must arrive in the properties file without them.
  const auto reply = post_map(id, "boot-and-explore", json{{"seed", " 5 "}, {"selectedMods", {"a.jar"}}});
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.text, R"j({"message":"Server is booting up for live world exploration.","ok":true,)j"
                        R"j("status":"starting"})j");
  // The reply only says that the server is starting, so the test waits for the boot to finish
  // before it reads the files.
  wait_for_view(id, [](const json& v) { return v.value("booted", false); });
  EXPECT_TRUE(server::instance::is_eula_accepted(state_.instances->instances_dir(), id));
  const std::string properties = read_bytes(server_dir(id) / "server.properties");
  EXPECT_NE(properties.find("level-seed=5"), std::string::npos) << properties;
  // No setting of the headless engine reaches the live server.
  for (const char* engine_line : {"max-players=0", "enable-status=false", "view-distance=4", "difficulty=peaceful"}) {
    EXPECT_EQ(properties.find(engine_line), std::string::npos) << engine_line;
  }
  // The line's own value is checked too, since a file without any max-players line would also pass
  // the loop above.
  EXPECT_NE(properties.find("max-players=20\n"), std::string::npos) << properties;
}

TEST_F(BootExploreTest, ARunningServerGetsOnlyItsSeedLineChanged) {
  const std::string id = placed_instance("Running");
  boot(id);
  const auto file = server_dir(id) / "server.properties";
  // Gathers what a rewrite could easily damage: CRLF endings, a comment and a value with trailing
  // spaces, a backslash escape, two seed lines and a last line without a newline.
  const std::string original =
      read_bytes(file) + "\r\nlevel-seed=1\r\n# keep me \r\nmotd=A \\u00e9 \r\nlevel-seed=2\r\nspawn-protection=16";
  // Only the last of the two seed lines changes, and level-seed=1 stays. The 12 is the length of
  // "level-seed=2", so the line ending after it is kept.
  const auto with_last_seed = [&](std::string_view seed) {
    std::string expected = original;
    expected.replace(expected.rfind("level-seed=2"), 12, "level-seed=" + std::string(seed));
    return expected;
  };
  // Outer spaces are trimmed and inner ones kept. A blank, null or absent seed succeeds and leaves
  // the file alone, while a line break or a broken unicode escape is refused. A mod selection of
  // the wrong type does not fail the request.
  const struct {
    json body;
    int status;
    std::string after;
  } cases[] = {
      {json{{"seed", " 77 "}}, 200, with_last_seed("77")},
      {json{{"seed", "-4 2"}, {"selected_mods", 5}}, 200, with_last_seed("-4 2")},
      {json{{"seed", "   "}}, 200, original},
      {json{{"seed", ""}}, 200, original},
      {json{{"seed", nullptr}}, 200, original},
      {json::object(), 200, original},
      {json{{"seed", "a\nb"}}, 400, original},
      {json{{"seed", "bad\\u12"}}, 400, original},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    // Each case starts from the same bytes, so a seed written by an earlier one cannot carry over.
    write_bytes(file, original);
    const auto reply = post_map(id, "boot-and-explore", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.text;
    if (c.status == 200) {
      EXPECT_EQ(reply.text, R"j({"message":"Server is already running and ready for live exploration.","ok":true,)j"
                            R"j("status":"running"})j");
    }
    // Compared after refusals as well: a 400 must leave the file untouched.
    EXPECT_EQ(read_bytes(file), c.after);
  }
  EXPECT_EQ(post_map("0000beef", "boot-and-explore", json::object()).text, "Instance not found: 0000beef");
}

// The second attempt fails anew, and curl's sentence names how long its
// connect took: only that figure may differ between the two.
std::string without_connect_time(const std::string& sentence) {
  static const std::regex kConnectTime("after [0-9]+ ms");
  return std::regex_replace(sentence, kConnectTime, "after N ms");
}

// Nobody waits for the boot's start: its failure is left in the instance's
// view, with the sentence a start the caller waits for answers.
TEST_F(BootExploreTest, AFailedBootLeavesItsSentenceInTheInstanceView) {
  // No server software, and its download cannot reach anything.
  const std::string id = create_instance("Unreachable");
  // The error is null before the boot, so the sentence found later belongs to this attempt.
  EXPECT_TRUE(call("GET", "/api/instances/" + id).body.at("startError").is_null());
  const auto reply = post_map(id, "boot-and-explore", json::object());
  // The request itself succeeds, because the failure comes only after the reply has been sent.
  ASSERT_EQ(reply.status, 200) << reply.text;
  const auto view = wait_for_view(id, [](const json& v) { return v.at("startError").is_string(); });
  EXPECT_FALSE(view.value("running", true));
  EXPECT_FALSE(view.value("starting", true));
  const std::string sentence = view.at("startError").get<std::string>();
  EXPECT_FALSE(sentence.empty());
  // An explicit start waits for its outcome and reports the failure directly, as a 409 whose text
  // must match the sentence left by the boot.
  const auto started = call("POST", "/api/instances/" + id + "/start");
  EXPECT_EQ(started.status, 409);
  EXPECT_EQ(without_connect_time(started.text), without_connect_time(sentence));
  EXPECT_EQ(without_connect_time(call("GET", "/api/instances/" + id).body.at("startError").get<std::string>()),
            without_connect_time(sentence));
}

TEST_F(BootExploreTest, EveryLiveMapRouteNeedsASignedInCaller) {
  const std::string id = placed_instance("Guarded");
  // The instance is created while still signed in; emptying the token afterwards makes the
  // requests below anonymous.
  const std::string token = std::exchange(token_, "");
  for (const auto* route : {"generate-area", "boot-and-explore", "reset-world-seed"}) {
    EXPECT_EQ(post_map(id, route, json{{"seed", "1"}}).status, 401) << route;
  }
  token_ = token;
  // A refusal must also have no effect: the server was not booted and no call is left pending.
  EXPECT_FALSE(state_.instances->is_instance_running(id));
  EXPECT_TRUE(calls_->pending().empty());
}

}  // namespace
}  // namespace dravik::tests
