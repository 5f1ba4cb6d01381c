// Cloning an instance over HTTP: the copy's record, what is copied, the
// rewritten ports, and the refusals.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/instance/instance_tree_copy.hpp"
#include "tests/fixtures/scoped_env.hpp"
#include "tests/server/log_capture.hpp"
#include "tests/server/web/controllers/instances/instances_world.hpp"

namespace dravik::tests {
namespace {

using namespace instances_test;

// "Source" (forge 47.2.0 on 1.20.1) with a world, mods, a player history and
// a server.properties that names its ports.
class InstancesCloneTest : public ::testing::Test {
 protected:
  // Serves the app and creates the source with autoStart on, then puts its files in place
  // directly. The two world folders, the config, the mod and the player history are there so that
  // the copy options can be told apart by what arrives.
  void SetUp() override {
    world.serve();
    source = world.create(R"({"name":"Source","mcVersion":"1.20.1","loaderType":"forge","loaderVersion":"47.2.0",)"
                          R"("autoStart":true})");
    const auto& dir = world.registry().dir();
    const std::string root = "instances/" + source + "/";
    dir.write(root + "server/world/level.dat", "level");
    dir.write(root + "server/world_nether/DIM-1/r.0.0.mca", "nether");
    dir.write(root + "server/config/mod.toml", "a=1");
    dir.write(root + "mods/mod.jar", "jar");
    dir.write(root + "players.json", "[]");
    // Mixes line endings, an indented key and a commented-out port, which the comparison of the
    // copied file depends on.
    dir.write(root + "server/server.properties",
              "#comment\r\n  server-port=25700\r\nquery.port=25700\n#server-port=1\nmotd=Hi\n");
  }

  InstanceReply clone(const std::string& body) { return world.send("POST", "/api/instances/" + source + "/clone", body); }

  InstancesWorld world;
  std::string source;
};

TEST_F(InstancesCloneTest, AnEmptyBodyCopiesEverythingUnderANewIdAndPorts) {
  const auto reply = clone("{}");
  ASSERT_EQ(reply.status, 201) << reply.body;
  const auto view = reply.json();
  const std::string copy = view["id"];
  const auto original = *world.instances().get_instance(source);
  // The length of a UUID in text form.
  EXPECT_EQ(copy.size(), 36u);
  EXPECT_EQ(view["name"], "Source (Copy)");
  // The source has autoStart on; its copy does not take that over.
  EXPECT_EQ(view["autoStart"], false);
  EXPECT_EQ(view["modLoader"], (nlohmann::json{{"type", "forge"}, {"version", "47.2.0"}}));
  // The source is the one instance so far, so the copy gets the very next internal port; the
  // external port merely has to differ.
  EXPECT_EQ(view["internalMcPort"], original.internal_mc_port + 1);
  EXPECT_NE(view["externalMcPort"], original.external_mc_port);
  EXPECT_TRUE(fs::exists(world.server_file(copy, "world/level.dat")));
  EXPECT_TRUE(fs::exists(world.server_file(copy, "world_nether/DIM-1/r.0.0.mca")));
  EXPECT_TRUE(fs::exists(world.folder(copy) / "mods" / "mod.jar"));
  EXPECT_TRUE(fs::exists(world.folder(copy) / "players.json"));
  const std::string port = std::to_string(original.internal_mc_port + 1);
  // Both live port lines get the new port and the commented one stays. The rewrite also turns CRLF
  // into LF, drops the indent before server-port and leaves no newline at the end.
  EXPECT_EQ(read_file(world.server_file(copy, "server.properties")),
            "#comment\nserver-port=" + port + "\nquery.port=" + port + "\n#server-port=1\nmotd=Hi");
  EXPECT_EQ(world.instances().get_instance(source)->auto_start, true);
  // The reply to the clone has to be the same view that is read back for the copy afterwards.
  EXPECT_EQ(world.view(copy), view);
}

TEST_F(InstancesCloneTest, OptionsChooseNameLoaderAndWhatIsCopied) {
  // The name and the version are trimmed, and "NeoForge " is also put into lower case.
  const auto reply = clone(R"({"name":"  Twin  ","loaderType":"NeoForge ","loaderVersion":" 21.0.1 ",)"
                           R"("copyWorld":false,"copyMods":false})");
  ASSERT_EQ(reply.status, 201) << reply.body;
  const auto view = reply.json();
  const std::string copy = view["id"];
  EXPECT_EQ(view["name"], "Twin");
  EXPECT_EQ(view["modLoader"], (nlohmann::json{{"type", "neoforge"}, {"version", "21.0.1"}}));
  EXPECT_FALSE(fs::exists(world.server_file(copy, "world")));
  // Leaving out the world covers the nether folder beside it as well, while the config below is
  // still copied.
  EXPECT_FALSE(fs::exists(world.server_file(copy, "world_nether")));
  EXPECT_TRUE(fs::exists(world.server_file(copy, "config/mod.toml")));
  // Without its mods the copy still gets a mods folder, an empty one.
  EXPECT_TRUE(fs::is_directory(world.folder(copy) / "mods"));
  EXPECT_TRUE(fs::is_empty(world.folder(copy) / "mods"));

  // A blank name counts as none and gives the default. With vanilla the empty loaderVersion is
  // accepted and the copy has no loader, although its source runs forge.
  const auto vanilla = clone(R"({"name":"  ","loaderType":"vanilla","loaderVersion":""})");
  ASSERT_EQ(vanilla.status, 201) << vanilla.body;
  EXPECT_EQ(vanilla.json()["name"], "Source (Copy)");
  EXPECT_FALSE(world.instances().get_instance(vanilla.json()["id"].get<std::string>())->mod_loader);
}

TEST_F(InstancesCloneTest, RefusalsCreateNothing) {
  struct Case {
    // Empty stands for the clone route of the source.
    std::string path;
    std::string body;
    int status;
    std::string text;
    // Set where only the start of the message is compared.
    bool prefix = false;
  };
  // The refused loader is quoted as it was sent, with the space after "paper". The null shows that
  // copyWorld may be left out but not sent as null.
  const std::vector<Case> cases = {
      {"/api/instances/ghost/clone", "{}", 404, "Instance not found: ghost"},
      {"", R"({"loaderType":"paper "})", 400,
       "Invalid mod loader 'paper '. Allowed loaders: forge, neoforge, fabric, quilt, vanilla"},
      {"", R"({"loaderVersion":"1.0/../../x"})", 400,
       "loaderVersion must be 1-64 characters of letters, digits, '.', '-', '_' and '+'"},
      {"", R"({"copyWorld":null})", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: null, expected a boolean", true},
      {"", R"({"copyMods":"yes"})", 422, "Failed to deserialize the JSON body into the target type: ", true},
      {"", "[]", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: sequence, expected struct "
       "CloneRequest",
       true},
  };
  const auto before = world.disk();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply =
        world.send("POST", c.path.empty() ? "/api/instances/" + source + "/clone" : c.path, c.body);
    EXPECT_EQ(reply.status, c.status);
    if (c.prefix) {
      EXPECT_TRUE(reply.body.starts_with(c.text)) << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.text);
    }
  }
  EXPECT_EQ(world.disk(), before);
  EXPECT_EQ(world.instances().list_instances().size(), 1u);
}

// Refusals of what the source holds: past what a restore accepts is too
// large (413), folders nested past the copy's depth a conflict (409). Each
// answers its sentence and leaves nothing: no folder, record or reserved port.
TEST_F(InstancesCloneTest, PastItsLimitsIsRefusedWithItsSentenceAndLeavesNothing) {
  // One "/d" for each allowed level, 64 by the message below, so with "server" itself the path is
  // 65 folders long, one too many.
  std::string deep = "server";
  for (int depth = 1; depth <= server::instance::kMaxTreeCopyDepth; ++depth) deep += "/d";
  struct Case {
    const char* name;
    std::optional<std::string> max_entries;  // none: the default
    bool nested;
    int status;
    // The start and the end are matched apart, because the number of files the message gives
    // between them is not fixed here.
    std::string starts, ends;
  } cases[] = {
      {"too many files", "2", false, 413, "Cannot clone: the instance holds ",
       " files; a clone, like a restore, accepts 2."},
      {"nested too deep", std::nullopt, true, 409,
       "Cannot copy " + deep + ": folders nested more than 64 deep are not cloned", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Planted in the second round, before the snapshot, so the folders count as part of the source
    // and not as something the clone left.
    if (c.nested) world.registry().dir().write("instances/" + source + "/" + deep + "/deepest.txt", "deep");
    // Lasts for one round. The source holds more than 2 files, so a limit that stayed on would
    // refuse the nested case for its count before its depth could matter.
    ScopedEnv entries("ZIP_MAX_FILE_ENTRIES", c.max_entries);
    const auto before = world.disk();
    const auto reply = clone("{}");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(reply.body.starts_with(c.starts) && reply.body.ends_with(c.ends)) << reply.body;
    EXPECT_EQ(world.disk(), before);
    EXPECT_EQ(world.instances().list_instances().size(), 1u);
  }
  // Takes away the deep folders, which makes the source fit to be cloned again.
  fs::remove_all(world.folder(source) / "server" / "d");
  const auto reply = clone("{}");
  ASSERT_EQ(reply.status, 201) << reply.body;
  // The next port is still free: had either refusal kept one reserved, the copy would have got a
  // higher number.
  EXPECT_EQ(reply.json()["internalMcPort"], world.instances().get_instance(source)->internal_mc_port + 1);
}

TEST_F(InstancesCloneTest, ACopyThatSharesTheRconPortIsReported) {
  {
    // The block ends this capture before the second begins. The properties here have no RCON
    // settings, so the first clone must not mention them.
    LogCapture log;
    ASSERT_EQ(clone("{}").status, 201);
    EXPECT_EQ(log.lines().find("RCON"), std::string::npos) << log.lines();
  }
  // Replaces the whole file; the value in capitals has to count as enabled too.
  world.registry().dir().write("instances/" + source + "/server/server.properties",
                               "enable-rcon=TRUE\nrcon.port=25580\n");
  LogCapture log;
  const auto reply = clone(R"({"name":"Rcon"})");
  ASSERT_EQ(reply.status, 201);
  const std::string copy = reply.json()["id"];
  // The RCON port is not changed in the copy the way the game ports are, so both instances name
  // 25580 and the log has to say so.
  EXPECT_NE(log.lines().find("WARN dravik_server::web::instances: Instance 'Rcon' (id: " + copy + ") was cloned from " +
                             source + " with RCON enabled; it shares the RCON port 25580"),
            std::string::npos)
      << log.lines();
}

TEST_F(InstancesCloneTest, AMissingSourceFolderIsNotFound) {
  // The record of the instance stays while its folder goes, so the 404 names the missing folder
  // instead of an unknown instance.
  fs::remove_all(world.folder(source));
  const auto reply = clone("{}");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "Source instance directory not found: instances/" + source);
}

}  // namespace
}  // namespace dravik::tests
