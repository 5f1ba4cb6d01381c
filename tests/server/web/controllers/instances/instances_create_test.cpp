// Listing, reading and creating instances over HTTP: the view, the create
// request's rules and refusals, and creates racing each other.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/web/controllers/instances/instances_world.hpp"

namespace dravik::tests {
namespace {

using namespace instances_test;

// Runs each case against its own InstancesWorld: serve() comes before the first request, then the
// reply's status, body and content type are compared with exact values. A successful create is
// followed through to the registry object, the instance folder and the later reads, which must
// agree with what the create answered. Refusals are kept in a table and sent to one world, so that
// a single look at the registry and disk afterwards covers the whole table. The last case sends
// creates from several threads at once and looks for shared ids or ports.
constexpr std::string_view kAllowed = "forge, neoforge, fabric, quilt, vanilla";

TEST(InstancesListTest, AnEmptyRegistryListsAnEmptyArray) {
  InstancesWorld world;
  world.serve();
  const auto reply = world.send("GET", "/api/instances");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"instances":[]})");
  EXPECT_EQ(reply.content_type, "application/json");
}

// The request goes through a client built here instead of world.send, so it carries nothing that
// signs the caller in; the same path answers 200 through world.send.
TEST(InstancesListTest, EveryRouteNeedsTheSignedInCaller) {
  InstancesWorld world;
  world.serve();
  net::HttpClientOptions options;
  options.proxy = "";
  net::HttpClient client(options);
  const auto reply = client.request(
      {.method = "GET", .url = "http://127.0.0.1:" + std::to_string(world.port()) + "/api/instances"}, 1 << 16);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
}

TEST(InstancesCreateTest, CreatesAndShowsTheViewInListReadAndSettings) {
  InstancesWorld world;
  world.serve();
  // Padding around the name, version and loader must be trimmed and the loader lower-cased, so "
  // FABRIC " is stored as "fabric". The member "unknown" holds an array to show that extra members
  // are ignored whatever their type.
  const auto reply = world.send("POST", "/api/instances",
                                R"({"name":"  Survival  ","mcVersion":" 1.20.1 ","loaderType":"  FABRIC ",)"
                                R"("unknown":[1,2]})");
  // A fatal check, because the lines after it parse the body as JSON and a refusal is plain text.
  ASSERT_EQ(reply.status, 201) << reply.body;
  const auto view = reply.json();
  const std::string id = view["id"];
  EXPECT_EQ(view["name"], "Survival");
  EXPECT_EQ(view["minecraftVersion"], "1.20.1");
  EXPECT_EQ(view["modLoader"], (nlohmann::json{{"type", "fabric"}, {"version", ""}}));
  EXPECT_EQ(view["javaArgs"], "-Xms2G -Xmx4G");
  EXPECT_EQ(view["autoStart"], false);
  EXPECT_EQ(view["running"], false);
  EXPECT_EQ(view["booting"], false);
  EXPECT_EQ(view["wakeable"], false);
  // Having no value is shown as a null member here, while subdomain is left out of the object
  // altogether; clients can tell the two apart.
  EXPECT_TRUE(view["lastShutdownReason"].is_null());
  EXPECT_TRUE(view["idleRemainingSeconds"].is_null());
  EXPECT_FALSE(view.contains("subdomain"));
  EXPECT_TRUE(fs::is_directory(world.folder(id) / "server"));
  EXPECT_TRUE(fs::is_directory(world.folder(id) / "mods"));
  // A create makes the folders but neither of these files: the EULA must not look accepted before
  // anyone has accepted it.
  EXPECT_FALSE(fs::exists(world.server_file(id, "eula.txt")));
  EXPECT_FALSE(fs::exists(world.server_file(id, "server.properties")));

  // Whole objects are compared, so a member that the create reply shows differently from the
  // single read, the settings or the list fails here without being named.
  EXPECT_EQ(world.view(id), view);
  const auto settings = world.send("GET", "/api/instances/" + id + "/settings");
  EXPECT_EQ(settings.status, 200);
  EXPECT_EQ(settings.json(), view);
  const auto list = world.send("GET", "/api/instances").json();
  ASSERT_EQ(list["instances"].size(), 1u);
  EXPECT_EQ(list["instances"][0], view);
}

TEST(InstancesCreateTest, VanillaHasNoLoaderAndOtherLoadersKeepTheirVersion) {
  InstancesWorld world;
  world.serve();
  const std::string vanilla = world.create(R"({"name":"V","mcVersion":"1.21","loaderType":"vanilla"})");
  EXPECT_EQ(world.view(vanilla)["modLoader"], (nlohmann::json{{"type", "vanilla"}, {"version", ""}}));
  // The model holds vanilla as no loader at all, and the view turns that into type "vanilla" with
  // an empty version. Code that reads mod_loader must therefore expect it to be empty.
  EXPECT_FALSE(world.instances().get_instance(vanilla)->mod_loader.has_value());
  const std::string forge =
      world.create(R"({"name":"F","mcVersion":"1.20.1","loaderType":"Forge","loaderVersion":" 47.2.0+x_1 "})");
  // The loader type is lower-cased and the version trimmed; the '+' and '_' inside the version
  // come through unchanged.
  EXPECT_EQ(world.view(forge)["modLoader"], (nlohmann::json{{"type", "forge"}, {"version", "47.2.0+x_1"}}));
}

// autoStartServer counts only when autoStart is absent or null. An explicit false is a value, so
// autoStart false with autoStartServer true gives false, while null with the same fallback gives
// true.
TEST(InstancesCreateTest, AutoStartFallsBackToAutoStartServerOnlyWhenAbsent) {
  struct Case {
    std::string members;
    bool auto_start;
  };
  const std::vector<Case> cases = {
      {"", false},
      {R"(,"autoStartServer":true)", true},
      {R"(,"autoStart":false,"autoStartServer":true)", false},
      {R"(,"autoStart":null,"autoStartServer":true)", true},
      {R"(,"autoStart":true)", true},
  };
  InstancesWorld world;
  world.serve();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    // The members text brings its own leading comma, so it can be spliced in before the closing
    // brace and the empty case still gives valid JSON.
    const std::string id = world.create(R"({"name":"A","mcVersion":"1.20.1","loaderType":"quilt")" + c.members + "}");
    EXPECT_EQ(world.view(id)["autoStart"], c.auto_start);
    EXPECT_EQ(world.instances().get_instance(id)->auto_start, c.auto_start);
  }
}

// Three spaces count as no arguments and leave "-Xms2G -Xmx4G". Given arguments replace the
// default as a whole: " -Xmx2G -XX:+UseG1GC " loses its outer spaces and gains no -Xms2G.
TEST(InstancesCreateTest, JavaArgsAreTrimmedAndBlankOnesKeepTheDefault) {
  InstancesWorld world;
  world.serve();
  const std::string blank = world.create(R"({"name":"A","mcVersion":"1.20.1","loaderType":"fabric","javaArgs":"   "})");
  EXPECT_EQ(world.view(blank)["javaArgs"], "-Xms2G -Xmx4G");
  const std::string given =
      world.create(R"({"name":"B","mcVersion":"1.20.1","loaderType":"fabric","javaArgs":" -Xmx2G -XX:+UseG1GC "})");
  EXPECT_EQ(world.view(given)["javaArgs"], "-Xmx2G -XX:+UseG1GC");
}

TEST(InstancesCreateTest, RefusesBadRequestsAndCreatesNothing) {
  struct Case {
    std::string body;
    int status;
    std::string text;  // the whole body, or its start for the reader's refusals
    bool prefix = false;
  };
  // Absent and null members share this message. An empty string does not: it counts as given and
  // is refused by the rule of its own member, as the rows with an empty loaderType and mcVersion
  // show.
  const std::string required = "name, mcVersion and loaderType are required";
  // The rows probe the edges of the rules: 65 digits is one past the longest version, "47 2" has a
  // space inside where trimming cannot reach, and " paper " is quoted back trimmed. Text that is
  // not complete JSON gets 400, whereas JSON of the wrong shape, such as a number for name or a
  // repeated name, gets 422.
  const std::vector<Case> cases = {
      {R"({"mcVersion":"1.20.1","loaderType":"fabric"})", 400, required},
      {R"({"name":"A","mcVersion":null,"loaderType":"fabric"})", 400, required},
      {R"({"name":"A","mcVersion":"1.20.1"})", 400, required},
      {R"({"name":"A","mcVersion":"1.20.1","loaderType":" paper "})", 400,
       "Invalid loaderType 'paper'. Allowed loaders: " + std::string(kAllowed)},
      {R"({"name":"A","mcVersion":"1.20.1","loaderType":""})", 400,
       "Invalid loaderType ''. Allowed loaders: " + std::string(kAllowed)},
      {R"({"name":"A","mcVersion":"../../etc","loaderType":"fabric"})", 400,
       "mcVersion must be 1-64 characters of letters, digits, '.', '-', '_' and '+'"},
      {R"({"name":"A","mcVersion":"","loaderType":"fabric"})", 400,
       "mcVersion must be 1-64 characters of letters, digits, '.', '-', '_' and '+'"},
      {R"({"name":"A","mcVersion":"1.20.1","loaderType":"forge","loaderVersion":"47 2"})", 400,
       "loaderVersion must be 1-64 characters of letters, digits, '.', '-', '_' and '+'"},
      {R"({"name":"A","mcVersion":")" + std::string(65, '1') + R"(","loaderType":"forge"})", 400,
       "mcVersion must be 1-64 characters of letters, digits, '.', '-', '_' and '+'"},
      {R"({"name":"A","mcVersion":"1.20.1","loaderType":"fabric","javaArgs":"-javaagent:x.jar"})", 400,
       std::string(core::model::kInvalidJavaArgsMessage)},
      {R"({"name":"A","mcVersion":"1.20.1","loaderType":"fabric","javaArgs":"-Xmx64G"})", 400,
       "Requested heap", true},
      {R"({"name":"A","name":"B","mcVersion":"1.20.1","loaderType":"fabric"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `name`", true},
      {R"({"name":5,"mcVersion":"1.20.1","loaderType":"fabric"})", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: integer `5`", true},
      {R"({"name":"A",)", 400, "Failed to parse the request body as JSON: ", true},
  };
  InstancesWorld world;
  world.serve();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = world.send("POST", "/api/instances", c.body);
    EXPECT_EQ(reply.status, c.status);
    if (c.prefix) {
      EXPECT_TRUE(reply.body.starts_with(c.text)) << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.text);
    }
    // Refusals are plain text even though successful replies are JSON, so a client must look at
    // the status before parsing.
    EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
  }
  // The body "{}" would get 400 for its missing members if it were read, so the 415 shows that the
  // content type is judged first.
  const auto wrong_type = world.send("POST", "/api/instances", "{}", "text/plain");
  EXPECT_EQ(wrong_type.status, 415);
  EXPECT_EQ(wrong_type.body, "Expected request with `Content-Type: application/json`");
  // Checked once after the loop: a registry entry or file left by any row above would still be
  // there.
  EXPECT_TRUE(world.instances().list_instances().empty());
  EXPECT_TRUE(world.disk().empty());
}

TEST(InstancesReadTest, AnUnknownIdIsNotFoundWithTheId) {
  InstancesWorld world;
  world.serve();
  for (const std::string path : {"/api/instances/nope", "/api/instances/nope/settings"}) {
    const auto reply = world.send("GET", path);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "Instance not found: nope");
  }
}

TEST(InstancesReadTest, AStoppedInstanceLastStoppedForIdlenessIsWakeable) {
  InstancesWorld world;
  // The record is written by hand because a newly created instance has no shutdown reason, and
  // this case needs one that was last stopped for idleness.
  world.registry().write_record("idle1", R"({"id":"idle1","name":"Idle","minecraftVersion":"1.20.1",)"
                                         R"("internalMcPort":25700,"externalMcPort":25567,)"
                                         R"("lastShutdownReason":"idle"})");
  world.serve();
  auto view = world.view("idle1");
  EXPECT_EQ(view["wakeable"], true);
  EXPECT_EQ(view["lastShutdownReason"], "idle");
  // Wakeable needs a stopped instance as well as the idle reason, so registering a process turns
  // it off. The process has not finished booting, hence running and booting are both true.
  world.registry().register_running(world.instances(), "idle1");
  view = world.view("idle1");
  EXPECT_EQ(view["wakeable"], false);
  EXPECT_EQ(view["running"], true);
  EXPECT_EQ(view["booting"], true);
}

TEST(InstancesCreateTest, ConcurrentCreatesGetDistinctPortsAndFolders) {
  constexpr int kCreates = 8;
  InstancesWorld world;
  world.serve();
  std::vector<std::thread> clients;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them; no lock is needed.
  std::vector<InstanceReply> replies(kCreates);
  for (int i = 0; i < kCreates; ++i) {
    // The index is captured by value because the loop goes on changing its own copy while the
    // threads run.
    clients.emplace_back([&world, &replies, i] {
      replies[i] = world.send("POST", "/api/instances",
                              R"({"name":"C)" + std::to_string(i) + R"(","mcVersion":"1.20.1","loaderType":"vanilla"})");
    });
  }
  // Joining first makes the threads' writes to replies visible here and ends them before the
  // vector is read.
  for (auto& client : clients) client.join();
  std::set<std::string> ids;
  // Internal and external ports share one set, so a port used as internal by one instance and
  // external by another is caught too: eight creates must yield sixteen different numbers.
  std::set<int> ports;
  for (const auto& reply : replies) {
    ASSERT_EQ(reply.status, 201) << reply.body;
    const auto view = reply.json();
    ids.insert(view["id"].get<std::string>());
    ports.insert(view["internalMcPort"].get<int>());
    ports.insert(view["externalMcPort"].get<int>());
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCreates));
  EXPECT_EQ(ports.size(), static_cast<std::size_t>(2 * kCreates));
  const auto listed = world.send("GET", "/api/instances").json()["instances"];
  EXPECT_EQ(listed.size(), static_cast<std::size_t>(kCreates));
  for (const auto& id : ids) EXPECT_TRUE(fs::exists(world.folder(id) / "instance.json"));
}

}  // namespace
}  // namespace dravik::tests
