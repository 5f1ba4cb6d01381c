// Whitelist, operators and bans of an instance over HTTP, with the fake game
// server reading and writing its own player files.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/server/web/instance_app_fixture.hpp"

namespace dravik::tests {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Exercises the player lists of an instance in both states of its server. While it runs, a change
// goes out as a console command and the tests wait for the lists to follow. While it is stopped,
// whitelist and operator changes merely report the command as not sent, whereas bans and pardons
// edit banned-players.json directly. The tests follow such offline edits across restarts, see them
// refused during a restore, and hold the ban list to the size that can be read back.
constexpr std::string_view kInvalidUsername =
    "Invalid player username. Must be 1-16 characters and contain only letters, numbers, and underscores.";
constexpr std::string_view kNotRunning = "Server is not running — start it before managing players";

class InstancePlayersTest : public InstanceAppFixture {
 protected:
  void SetUp() override { start_signed_in(); }

  // Ends with a slash, so callers append the list and, for a removal, the name, as in "ops/Alex".
  std::string players(const std::string& id) { return "/api/instances/" + id + "/players/"; }

  // Starts the server, waits until it has booted and returns its game port, or 0 if the view has
  // none. It uses EXPECT_ because ASSERT_ cannot be used in a function that returns a value. The
  // port is asked for again after each start.
  std::uint16_t start_and_wait(const std::string& id) {
    EXPECT_EQ(call("POST", "/api/instances/" + id + "/start").status, 200);
    const auto view = wait_for_view(id, [](const json& v) { return v.value("booted", false); });
    return static_cast<std::uint16_t>(view.value("internalMcPort", 0));
  }

  void stop(const std::string& id) { EXPECT_EQ(call("POST", "/api/instances/" + id + "/stop").status, 200); }
};

TEST_F(InstancePlayersTest, RequestsAreCheckedInOrderAndAStoppedServerChangesNothing) {
  const std::string id = create_instance("Stopped");
  std::filesystem::remove_all(server_dir(id));  // reads and refusals must not create it
  struct Case {
    std::string method;
    std::string path;
    std::optional<json> body;
    int status;
    // Left empty where the wording is not checked, as for the 422.
    std::string text;
  };
  // One character more than the 16 a name may have.
  const std::string seventeen(17, 'a');
  // The order of the checks shows in the pairs: a bad name on the unknown instance "nope" gives
  // 400, a good one 404, so the name is checked first. A null or missing name is 400, a number
  // 422. Spaces round a name are dropped, whether sent in the body or as %20 in the path, so both
  // commands say plain "Steve".
  const Case cases[] = {
      {"POST", players("nope") + "whitelist", json{{"name", seventeen}}, 400, std::string(kInvalidUsername)},
      {"DELETE", players("nope") + "ops/" + seventeen, std::nullopt, 400, std::string(kInvalidUsername)},
      {"DELETE", players("nope") + "bans/bad-name", std::nullopt, 400, std::string(kInvalidUsername)},
      {"POST", players("nope") + "ops", json{{"name", nullptr}}, 400, "name is required"},
      {"POST", players("nope") + "bans", json{{"reason", "x"}}, 400, "name is required"},
      {"POST", players("nope") + "ops", json{{"name", 5}}, 422, ""},
      {"POST", players("nope") + "whitelist", json{{"name", "Steve"}}, 404, "Instance not found: nope"},
      {"GET", players("nope") + "bans", std::nullopt, 404, "Instance not found: nope"},
      {"POST", players(id) + "whitelist", json{{"name", " Steve "}}, 200,
       json{{"command", "whitelist add Steve"}, {"error", kNotRunning}, {"sent", false}}.dump()},
      {"DELETE", players(id) + "whitelist/%20Steve", std::nullopt, 200,
       json{{"command", "whitelist remove Steve"}, {"error", kNotRunning}, {"sent", false}}.dump()},
      {"POST", players(id) + "ops", json{{"name", "Alex"}}, 200,
       json{{"command", "op Alex"}, {"error", kNotRunning}, {"sent", false}}.dump()},
      {"GET", players(id) + "whitelist", std::nullopt, 200, R"({"players":[]})"},
      {"DELETE", players(id) + "bans/Steve", std::nullopt, 200, R"({"offline":true,"ok":true,"removed":false})"},
      {"POST", players(id) + "bans", json{{"name", "Steve"}}, 409,
       "Steve has never joined this server; ban them while it runs"},
  };
  for (const Case& c : cases) {
    auto reply = call(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << ": " << reply.text;
    if (!c.text.empty()) {
      EXPECT_EQ(reply.text, c.text) << c.method << " " << c.path;
    }
  }
  // Even the requests answered with 200 must not have brought the removed folder back.
  EXPECT_FALSE(std::filesystem::exists(server_dir(id)));
}

TEST_F(InstancePlayersTest, CommandsReachTheServerAndOfflineBansHoldAcrossStarts) {
  const std::string id = create_instance("Players");
  place_server(id);
  ASSERT_EQ(call("POST", "/api/instances/" + id + "/eula", json{{"accepted", true}}).status, 200);
  auto port = start_and_wait(id);
  {
    auto steve = FakePlayer::join(port, "Steve", 5s);  // the user cache learns Steve's UUID
    ASSERT_TRUE(steve.has_value()) << steve.error().message;
  }
  EXPECT_EQ(call("POST", players(id) + "whitelist", json{{"name", "Alex"}}).text,
            json({{"command", "whitelist add Alex"}, {"sent", true}}).dump());
  EXPECT_EQ(call("POST", players(id) + "ops", json{{"name", "Alex"}}).status, 200);
  // The carriage return and the line feed each become a space, hence the two spaces in "spam
  // bots". A line break kept in the reason would end the console command early.
  EXPECT_EQ(call("POST", players(id) + "bans", json{{"name", "Eve"}, {"reason", "spam\r\nbots"}}).body["command"],
            "ban Eve spam  bots");
  EXPECT_EQ(call("DELETE", players(id) + "ops/Alex").body["sent"], true);
  // The reply says that a command was sent, not that it took effect, so the lists are polled until
  // the server has written them.
  auto ops = wait_for_players(players(id) + "ops", [](const json& list) { return list.empty(); });
  auto bans = wait_for_players(players(id) + "bans", [](const json& list) { return list.size() == 1; });
  EXPECT_EQ(bans[0]["name"], "Eve");
  EXPECT_EQ(bans[0]["reason"], "spam  bots");
  // The operator list is empty both before the op and after the deop, so the recorded input is
  // what shows that both commands arrived.
  const auto sent = recorded_stdin(server_dir(id));
  for (const std::string line : {"whitelist add Alex", "op Alex", "ban Eve spam  bots", "deop Alex"}) {
    EXPECT_NE(std::find(sent.begin(), sent.end(), line), sent.end()) << line;
  }
  stop(id);

  // The server is stopped, so this edits the file. "steve" is accepted because Steve joined
  // earlier, whatever the case of the letters, and the reason loses its outer spaces.
  EXPECT_EQ(call("POST", players(id) + "bans", json{{"name", "steve"}, {"reason", " griefing "}}).text,
            R"({"offline":true,"ok":true})");
  // Read once without waiting: an offline ban is already in the file when its reply comes.
  bans = call("GET", players(id) + "bans").body["players"];
  ASSERT_EQ(bans.size(), 2u);
  // The new ban follows Eve's and keeps the spelling of the request.
  EXPECT_EQ(bans[1]["name"], "steve");
  EXPECT_EQ(bans[1]["reason"], "griefing");
  port = start_and_wait(id);
  auto refused = FakePlayer::join(port, "Steve", 5s);
  ASSERT_FALSE(refused.has_value());
  // The ban entered as "steve" stops the player "Steve", with the trimmed reason in the message,
  // so the server accepted the entry the panel wrote.
  EXPECT_EQ(refused.error().disconnect_reason, "You are banned from this server.\nReason: griefing");
  stop(id);

  // A third spelling finds the same entry, and removed is true because there was one to take out.
  EXPECT_EQ(call("DELETE", players(id) + "bans/STEVE").text, R"({"offline":true,"ok":true,"removed":true})");
  port = start_and_wait(id);
  auto admitted = FakePlayer::join(port, "Steve", 5s);
  EXPECT_TRUE(admitted.has_value()) << admitted.error().message;
}

// Offline bans write the player files a restore is replacing: refused with
// the busy sentence while it runs, written again once it has ended.
TEST_F(InstancePlayersTest, OfflineEditsWaitForARestore) {
  const std::string id = create_instance("Restoring");
  // Marks the instance as being restored without running a restore; the mark lasts until release()
  // is called on it below.
  auto restore = state_.instances->mark_operation(id, server::instance::OperationKind::restore);
  ASSERT_TRUE(restore);
  const std::string busy = "Instance 'Restoring' is busy: restore in progress";
  auto ban = call("POST", players(id) + "bans", json{{"name", "Steve"}});
  EXPECT_EQ(ban.status, 409);
  EXPECT_EQ(ban.text, busy);
  auto pardon = call("DELETE", players(id) + "bans/Steve");
  EXPECT_EQ(pardon.status, 409);
  EXPECT_EQ(pardon.text, busy);
  // The refused ban must not have created the file either.
  EXPECT_FALSE(std::filesystem::exists(server_dir(id) / "banned-players.json"));

  // Ends the mark, after which the same pardon goes through; removed is false since nobody was
  // banned.
  restore->release();
  EXPECT_EQ(call("DELETE", players(id) + "bans/Steve").text, R"({"offline":true,"ok":true,"removed":false})");
}

// The panel never writes a ban list it could not read back: a full list
// refuses the offline ban and stays as it was, and a list that cannot be
// read says why rather than showing as empty.
TEST_F(InstancePlayersTest, AFullBanListRefusesAnOfflineBanAndStaysReadable) {
  const std::string id = create_instance("Full");
  const std::string data = "data/instances/" + id + "/server/";
  // With online-mode=false Steve can be banned further down although he has not joined; without
  // this setting the same request on a stopped server is refused in the first test.
  dir_.write(data + "server.properties", "online-mode=false\n");
  // Builds a list of the given length, with a comma before each entry but the first: 2 gives p0
  // and p1. The doubled braces are literal braces to fmt.
  const auto bans_of = [](std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += (i > 0 ? "," : "") + fmt::format(R"({{"name":"p{}"}})", i);
    return text + "]";
  };
  // Exactly the limit: a list of this length can still be read, but one more entry may not be
  // added.
  const std::string full = bans_of(50'000);
  const auto list = dir_.write(data + "banned-players.json", full);
  const auto refused = call("POST", players(id) + "bans", json{{"name", "Steve"}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.text,
            "banned-players.json is full: it can hold 50000 entries and still be read back. Pardon a player first.");
  // Compared inside EXPECT_TRUE, so a failure prints the short message and not two texts of nearly
  // a megabyte.
  EXPECT_TRUE(read_file(list) == full) << "the list was changed";

  // Takes the list down to 49,999, so the ban that follows brings it back to 50,000 and shows that
  // the limit itself is allowed.
  EXPECT_EQ(call("DELETE", players(id) + "bans/p0").text, R"({"offline":true,"ok":true,"removed":true})");
  EXPECT_EQ(call("POST", players(id) + "bans", json{{"name", "Steve"}}).text, R"({"offline":true,"ok":true})");
  const auto shown = call("GET", players(id) + "bans").body;
  EXPECT_FALSE(shown.contains("error"));
  ASSERT_EQ(shown["players"].size(), 50'000u);
  // New bans go to the end of the list.
  EXPECT_EQ(shown["players"].back()["name"], "Steve");
  EXPECT_EQ(call("DELETE", players(id) + "bans/Steve").text, R"({"offline":true,"ok":true,"removed":true})");

  // Written straight to the file, one entry past the limit, since the panel refuses to make such a
  // list itself.
  dir_.write(data + "banned-players.json", bans_of(50'001));
  EXPECT_EQ(call("GET", players(id) + "bans").text,
            R"({"error":"Could not read banned-players.json: it holds more than 50000 entries","players":[]})");
}

}  // namespace
}  // namespace dravik::tests
