// The EULA flag, server.properties and the player reads of one instance over
// HTTP: what each request reads and leaves on disk.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/web/controllers/instances/instances_world.hpp"

namespace dravik::tests {
namespace {

using namespace instances_test;

// Exercises the file-backed reads and writes of one instance, where what is on disk matters as
// much as the reply. The fixture gives each test a served world with one new instance; tests then
// remove its server folder or plant files in it, send requests, and compare the bytes left behind.
// Refusals are checked against a snapshot of the disk taken before them. The constant below is the
// exact text an acceptance must write, final newline included.
constexpr std::string_view kEulaText =
    "#By changing the settings below to TRUE you are indicating your agreement to our EULA "
    "(https://aka.ms/MinecraftEULA).\neula=true\n";

// SetUp serves the world and creates the instance whose id the helpers use, so test bodies begin
// with an instance that exists and is stopped.
class InstancesFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world.serve();
    id = world.create();
  }

  // The suffix must bring its own leading slash: "/eula" gives "/api/instances/<id>/eula".
  std::string path(std::string_view suffix) const { return "/api/instances/" + id + std::string(suffix); }
  // Writes straight to disk, past the HTTP routes, so tests can plant text that a request would
  // not produce. The EULA cases remove the server folder first and rely on this write to bring it
  // back.
  void write_server_file(std::string_view name, std::string_view text) {
    world.registry().dir().write("instances/" + id + "/server/" + std::string(name), text);
  }

  InstancesWorld world;
  std::string id;
};

// The key must be exactly "eula" right before the '=', so "EULA=true" and "eula =true" do not
// count. The value is looser: spaces around it, its letter case and a carriage return after it are
// ignored. Spaces before the key are allowed as well.
TEST_F(InstancesFilesTest, TheEulaReadsAsAcceptedOnlyForATrueEulaLine) {
  struct Case {
    std::optional<std::string> file;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {"  eula=  TRUE  \n", true},
      {"#comment\r\neula=true\r\n", true},
      {"EULA=true\n", false},
      {"eula =true\n", false},
      {"eula=false\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("<none>"));
    // Clears what the previous row left, and gives the row without a file no folder either.
    fs::remove_all(world.folder(id) / "server");
    if (c.file) write_server_file("eula.txt", *c.file);
    const auto reply = world.send("GET", path("/eula"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, nlohmann::json({{"accepted", c.accepted}, {"eulaUrl", "https://aka.ms/MinecraftEULA"}}).dump());
    // Reading must not create the folder: it exists afterwards only if the row itself wrote a
    // file.
    EXPECT_EQ(fs::exists(world.folder(id) / "server"), c.file.has_value());
  }
}

TEST_F(InstancesFilesTest, AcceptingWritesTheFileAndRefusingChangesNothing) {
  fs::remove_all(world.folder(id) / "server");
  // The second acceptance must leave the same text as the first, so the file is replaced and not
  // appended to.
  for (int i = 0; i < 2; ++i) {
    const auto reply = world.send("POST", path("/eula"), R"({"accepted":true})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"accepted":true})");
    EXPECT_EQ(read_file(world.server_file(id, "eula.txt")), kEulaText);
  }
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string text;
    bool prefix = false;
  };
  // The flag is judged before the instance is looked up: an unknown id with false gets 400, and
  // only with true does it get 404.
  const std::vector<Case> cases = {
      {path("/eula"), R"({"accepted":false})", 400, R"({"accepted":true} is required to accept the EULA)"},
      {"/api/instances/ghost/eula", R"({"accepted":false})", 400,
       R"({"accepted":true} is required to accept the EULA)"},
      {"/api/instances/ghost/eula", R"({"accepted":true})", 404, "Instance not found: ghost"},
      {path("/eula"), "{}", 422, "Failed to deserialize the JSON body into the target type: missing field `accepted`",
       true},
  };
  // Taken after the acceptance above, so a refused request with false must also leave the accepted
  // eula.txt as it is.
  const auto before = world.disk();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const auto reply = world.send("POST", c.path, c.body);
    EXPECT_EQ(reply.status, c.status);
    if (c.prefix) {
      EXPECT_TRUE(reply.body.starts_with(c.text)) << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.text);
    }
  }
  EXPECT_EQ(world.disk(), before);
  EXPECT_EQ(world.send("GET", "/api/instances/ghost/eula").status, 404);
}

TEST_F(InstancesFilesTest, PropertiesRoundTripKeepsOrderCommentsAndBlankLines) {
  fs::remove_all(world.folder(id) / "server");
  auto read = world.send("GET", path("/server-properties"));
  EXPECT_EQ(read.body, R"({"properties":{}})");
  EXPECT_FALSE(fs::exists(world.folder(id) / "server"));

  // Mixes the awkward forms: CRLF endings, spaces around '=', an empty value, a line without '='
  // and motd given twice. The read trims keys, lets the last motd win with "B", and skips comments
  // and the line that is no pair.
  write_server_file("server.properties",
                    "#Minecraft server properties\r\n#Mon Jan 01\r\nmotd = A\r\n\r\nlevel-seed=\r\n"
                    "pvp=true\r\nnot a pair\r\nmotd=B\r\nmax-players=20\r\n");
  read = world.send("GET", path("/server-properties"));
  EXPECT_EQ(read.body,
            R"({"properties":{"level-seed":"","max-players":"20","motd":"B","pvp":"true"}})");

  // The second pass sends the same body to a file that already has the changes, so a save that
  // appended its new keys again would show up below.
  for (const std::string method : {"POST", "PUT"}) {
    const auto saved = world.send(method, path("/server-properties"),
                                  R"({"properties":{"pvp":"false","white-list":"true","difficulty":"hard",)"
                                  R"("difficulty":"peaceful","motd":""}})");
    EXPECT_EQ(saved.status, 200);
    EXPECT_EQ(saved.body, R"({"ok":true})");
  }
  // Only the motd line that counts, the last one, is rewritten; "motd = A" stays as it was. Keys
  // not yet in the file go to the end in sorted order, difficulty before white-list, with the
  // later "peaceful" winning over "hard". Line endings become LF and the last line has none.
  EXPECT_EQ(read_file(world.server_file(id, "server.properties")),
            "#Minecraft server properties\n#Mon Jan 01\nmotd = A\n\nlevel-seed=\npvp=false\nnot a pair\nmotd=\n"
            "max-players=20\ndifficulty=peaceful\nwhite-list=true");
  read = world.send("GET", path("/server-properties"));
  EXPECT_EQ(read.json()["properties"],
            (nlohmann::json{{"difficulty", "peaceful"}, {"level-seed", ""}, {"max-players", "20"}, {"motd", ""},
                            {"pvp", "false"}, {"white-list", "true"}}));
}

TEST_F(InstancesFilesTest, SavingPropertiesCreatesTheServerFolderWhenMissing) {
  fs::remove_all(world.folder(id) / "server");
  const auto saved = world.send("POST", path("/server-properties"), R"({"properties":{"motd":"Hi"}})");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(read_file(world.server_file(id, "server.properties")), "motd=Hi");
}

// Absent, null and empty maps get the same refusal, and it comes before the lookup, so even an
// unknown id gets 400 for an empty map.
TEST_F(InstancesFilesTest, PropertiesRefusalsLeaveTheFileAlone) {
  write_server_file("server.properties", "motd=Keep\n");
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string text;
    bool prefix = false;
  };
  // The \n in the motd row is a JSON escape, so the decoded value holds a real line break, which
  // would split one property into two lines. A key with '=' would leave no way to tell where the
  // key ends.
  const std::vector<Case> cases = {
      {path("/server-properties"), "{}", 400, "properties map is required"},
      {path("/server-properties"), R"({"properties":null})", 400, "properties map is required"},
      {path("/server-properties"), R"({"properties":{}})", 400, "properties map is required"},
      {"/api/instances/ghost/server-properties", R"({"properties":{}})", 400, "properties map is required"},
      {"/api/instances/ghost/server-properties", R"({"properties":{"motd":"x"}})", 404, "Instance not found: ghost"},
      {path("/server-properties"), R"({"properties":{"motd":"line\nbreak"}})", 400,
       "Property values must not contain line breaks."},
      {path("/server-properties"), R"({"properties":{"a=b":"x"}})", 400, "Property key \"a=b\"", true},
      {path("/server-properties"), R"({"properties":{"motd":1}})", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: integer `1`, expected a string", true},
  };
  const auto before = world.disk();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const auto reply = world.send("POST", c.path, c.body);
    EXPECT_EQ(reply.status, c.status);
    if (c.prefix) {
      EXPECT_TRUE(reply.body.starts_with(c.text)) << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.text);
    }
  }
  EXPECT_EQ(world.disk(), before);
  EXPECT_EQ(world.send("GET", "/api/instances/ghost/server-properties").body, "Instance not found: ghost");
}

TEST_F(InstancesFilesTest, PlayersOnlineAndHistory) {
  auto online = world.send("GET", path("/players/online"));
  EXPECT_EQ(online.body, R"({"players":[]})");
  EXPECT_EQ(world.send("GET", path("/players/history")).body, R"({"players":[]})");

  // Online players come from the running process's console, so the list was empty while there was
  // no process. The names join as zed, then Alice, yet are answered sorted.
  auto process = world.registry().register_running(world.instances(), id);
  process->console()->players().player_joined("zed");
  process->console()->players().player_joined("Alice");
  online = world.send("GET", path("/players/online"));
  EXPECT_EQ(online.body, R"({"players":["Alice","zed"]})");

  // Two entry shapes are accepted, an object and an array of name, first join, last join and
  // count. ["amy",3,4,1] must come out with the same members as Bob's object.
  world.registry().dir().write("instances/" + id + "/players.json",
                               R"([{"name":"Bob","firstJoined":1,"lastJoined":5,"joinCount":2},)"
                               R"(["amy",3,4,1]])");
  EXPECT_EQ(world.send("GET", path("/players/history")).body,
            R"({"players":[{"firstJoined":1,"joinCount":2,"lastJoined":5,"name":"Bob"},)"
            R"({"firstJoined":3,"joinCount":1,"lastJoined":4,"name":"amy"}]})");
  // A history file that cannot be parsed reads as no players and not as an error.
  world.registry().dir().write("instances/" + id + "/players.json", "not json");
  EXPECT_EQ(world.send("GET", path("/players/history")).body, R"({"players":[]})");

  for (const std::string route : {"/players/online", "/players/history"}) {
    const auto reply = world.send("GET", "/api/instances/ghost" + route);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "Instance not found: ghost");
  }
}

}  // namespace
}  // namespace dravik::tests
