// The legacy single server's player routes under /api/players/, through the
// real router, with the fake game server in the data directory's server folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "server/config/server_config.hpp"
#include "server/process/process_stop.hpp"
#include "tests/server/web/instance_app_fixture.hpp"

namespace dravik::tests {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Compared with the whole reply body, so a change of wording in the controller has to be made here
// too.
constexpr std::string_view kInvalidName =
    "Invalid player username. Must be 1-16 characters and contain only letters, numbers, and underscores.";

// Runs the app with a config.json whose Minecraft port is a free one, so the fake server and the
// players joining it agree on where to meet. Tests that need a live server call start_legacy();
// the others see it stopped.
class LegacyPlayersTest : public InstanceAppFixture {
 protected:
  // The file has to be on disk before start_signed_in() brings the app up. The final assertion
  // confirms that the port really was taken from it, since a default port would send the fake
  // players elsewhere.
  void SetUp() override {
    server::config::ServerConfig config;
    config.mc_port = game_port_;
    config.minecraft_version = "1.20.4";
    std::filesystem::create_directories(dir_ / "data");
    std::ofstream(dir_ / "data/config.json") << server::config::serialize_server_config(config);
    start_signed_in();
    ASSERT_EQ(state_.config->current_server_config().mc_port, game_port_);
  }
  // The child process is stopped while the app state and directory still exist; the base teardown
  // comes after. The result is dropped because a failed stop should not hide the test's own
  // outcome.
  void TearDown() override {
    if (state_.process) (void)server::process::stop_process(*state_.process);
    InstanceAppFixture::TearDown();
  }

  std::filesystem::path legacy_dir() const { return dir_ / "data/server"; }

  // Installs the fake server, starts it through the route and polls until the console reports it
  // ready or kDeadline passes. A failed ASSERT leaves only this function, so callers must check
  // HasFatalFailure() before going on.
  void start_legacy() {
    FakeServerSetup setup;
    setup.port = game_port_;
    prepare_fake_server(legacy_dir(), setup);
    ASSERT_EQ(call("POST", "/api/server/start").status, 200);
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!state_.console->players().ready() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(state_.console->players().ready()) << "the legacy server never finished starting";
  }

  // Joins up to the last 50 console lines for failure messages.
  std::string console_text() const {
    std::string text;
    for (const auto& line : state_.console->recent_lines(50)) text += line + "\n";
    return text;
  }

  // Picked when the fixture is constructed, so SetUp() and start_legacy() see the same port.
  std::uint16_t game_port_ = pick_free_port();
};

// The body expected for a valid command while the server is down. The route still answers 200;
// only "sent" and "error" tell that nothing was delivered.
json not_sent(std::string_view command) {
  return json{{"command", command}, {"error", "Server is not running"}, {"sent", false}};
}

TEST_F(LegacyPlayersTest, RequestsAreCheckedInOrderAndAStoppedServerIsReportedNotRunning) {
  struct Case {
    std::string method;
    std::string path;
    std::optional<json> body;
    int status;
    std::string text;
  };
  // Ten letters, an underscore and five digits make exactly 16 characters, the longest name
  // allowed; adding "x" below makes it 17.
  const std::string sixteen = "Abcdefghij_12345";
  // Valid rows show the command after cleaning: "Steve%20" is decoded and then trimmed, and a
  // reason of blanks and breaks adds nothing after "ban Eve". A null or absent name is "required",
  // a blank one is "invalid", and a number fails earlier with 422.
  const Case cases[] = {
      {"POST", "/api/players/ops", json{{"name", "Steve"}}, 200, not_sent("op Steve").dump()},
      {"POST", "/api/players/whitelist", json{{"name", " Steve "}}, 200, not_sent("whitelist add Steve").dump()},
      {"DELETE", "/api/players/whitelist/Steve%20", std::nullopt, 200, not_sent("whitelist remove Steve").dump()},
      {"DELETE", "/api/players/ops/" + sixteen, std::nullopt, 200, not_sent("deop " + sixteen).dump()},
      {"POST", "/api/players/bans", json{{"name", "Eve"}, {"reason", "spam\r\nbots"}}, 200,
       not_sent("ban Eve spam  bots").dump()},
      {"POST", "/api/players/bans", json{{"name", "Eve"}, {"reason", " \r\n "}}, 200, not_sent("ban Eve").dump()},
      {"DELETE", "/api/players/bans/Eve", std::nullopt, 200, not_sent("pardon Eve").dump()},
      {"POST", "/api/players/kick", json{{"name", "Alex"}, {"reason", "afk"}}, 200, not_sent("kick Alex afk").dump()},
      {"POST", "/api/players/kick", json{{"name", "Alex"}}, 200, not_sent("kick Alex").dump()},
      {"POST", "/api/players/command", json{{"command", "  say hi  "}}, 200, not_sent("say hi").dump()},
      {"POST", "/api/players/ops", json{{"name", sixteen + "x"}}, 400, std::string(kInvalidName)},
      {"POST", "/api/players/ops", json{{"name", "bad-name"}}, 400, std::string(kInvalidName)},
      {"POST", "/api/players/whitelist", json{{"name", "Jörg"}}, 400, std::string(kInvalidName)},
      {"POST", "/api/players/kick", json{{"name", "   "}}, 400, std::string(kInvalidName)},
      {"DELETE", "/api/players/ops/bad-name", std::nullopt, 400, std::string(kInvalidName)},
      {"POST", "/api/players/bans", json{{"name", nullptr}}, 400, "name is required"},
      {"POST", "/api/players/whitelist", json::object(), 400, "name is required"},
      {"POST", "/api/players/command", json{{"name", "Steve"}}, 400, "command is required"},
      {"POST", "/api/players/ops", json{{"name", 5}}, 422, ""},
      {"GET", "/api/players/bans", std::nullopt, 200, R"({"players":[]})"},
      {"GET", "/api/players/whitelist", std::nullopt, 200, R"({"players":[]})"},
      {"GET", "/api/players/ops", std::nullopt, 200, R"({"players":[]})"},
      {"GET", "/api/players/online", std::nullopt, 200, R"({"players":[]})"},
  };
  for (const Case& c : cases) {
    auto reply = call(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << ": " << reply.text;
    // An empty text means that only the status matters, as for the 422 row.
    if (!c.text.empty()) {
      EXPECT_EQ(reply.text, c.text) << c.method << " " << c.path;
    }
  }
  // Without the token both a read and a write must be refused, even though the same kinds of
  // request succeeded above.
  token_.clear();
  EXPECT_EQ(call("GET", "/api/players/online").status, 401);
  EXPECT_EQ(call("POST", "/api/players/ops", json{{"name", "Steve"}}).status, 401);
}

TEST_F(LegacyPlayersTest, CommandsReachTheRunningLegacyServerAndItsFilesAreListed) {
  start_legacy();
  // start_legacy() can fail without ending this test, and the joins below would then only add
  // misleading errors.
  if (HasFatalFailure()) return;
  // Holds the joined players until the test ends, so they are not destroyed while the online list
  // is being checked.
  std::vector<FakePlayer> online;
  // The join order differs from the expected answer on purpose: the route sorts by byte, which
  // puts "Steve" before "alex" because capitals come before small letters.
  for (const std::string name : {"zed", "Steve", "alex"}) {
    auto player = FakePlayer::join(game_port_, name, 5s);
    ASSERT_TRUE(player.has_value()) << player.error().message << "\n" << console_text();
    online.push_back(std::move(*player));
  }
  // A join can succeed before the console has counted the player. If the deadline passes, the
  // comparison below fails and shows who is missing.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (state_.console->players().online_count() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(call("GET", "/api/players/online").text, R"({"players":["Steve","alex","zed"]})");

  EXPECT_EQ(call("POST", "/api/players/ops", json{{"name", "Steve"}}).text,
            json({{"command", "op Steve"}, {"sent", true}}).dump());
  EXPECT_EQ(call("POST", "/api/players/whitelist", json{{"name", "Alex"}}).body["sent"], true);
  EXPECT_EQ(call("POST", "/api/players/bans", json{{"name", "Eve"}, {"reason", "spam\r\nbots"}}).body["command"],
            "ban Eve spam  bots");
  EXPECT_EQ(call("POST", "/api/players/kick", json{{"name", "zed"}, {"reason", "afk"}}).body["command"],
            "kick zed afk");
  EXPECT_EQ(call("DELETE", "/api/players/whitelist/%20Alex").body["command"], "whitelist remove Alex");
  EXPECT_EQ(call("POST", "/api/players/command", json{{"command", " say hello "}}).text,
            json({{"command", "say hello"}, {"sent", true}}).dump());

  // "sent" only says that the command was handed over, so the lists are polled until the server's
  // effect shows up. Waiting for exactly one entry also makes the [0] lookups meaningful.
  auto ops = wait_for_players("/api/players/ops", [](const json& list) { return list.size() == 1; });
  EXPECT_EQ(ops[0]["name"], "Steve");
  auto bans = wait_for_players("/api/players/bans", [](const json& list) { return list.size() == 1; });
  EXPECT_EQ(bans[0]["name"], "Eve");
  EXPECT_EQ(bans[0]["reason"], "spam  bots");
  EXPECT_EQ(call("DELETE", "/api/players/ops/Steve").body["sent"], true);
  EXPECT_EQ(call("DELETE", "/api/players/bans/Eve").body["sent"], true);
  // Removal is just as indirect, so these waits confirm that "deop" and "pardon" took effect.
  wait_for_players("/api/players/ops", [](const json& list) { return list.empty(); });
  wait_for_players("/api/players/bans", [](const json& list) { return list.empty(); });

  // Looks at what the process itself received, apart from what the replies claimed. Only presence
  // is checked, not order or repetition.
  const auto sent = recorded_stdin(legacy_dir());
  for (const std::string line : {"op Steve", "whitelist add Alex", "ban Eve spam  bots", "kick zed afk",
                                 "whitelist remove Alex", "say hello", "deop Steve", "pardon Eve"}) {
    EXPECT_NE(std::find(sent.begin(), sent.end(), line), sent.end()) << line;
  }
}

}  // namespace
}  // namespace dravik::tests
