// The whole life of an instance over HTTP, through the router start-up
// builds, with the real lifecycle running the fake game server.
#include <gtest/gtest.h>

#include "tests/server/web/instance_app_fixture.hpp"

namespace dravik::tests {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The test relies on start-up and sign-in leaving no instances behind: its last check expects an
// empty list once its own two are deleted.
class InstanceLifeTest : public InstanceAppFixture {
 protected:
  void SetUp() override { start_signed_in(); }
};

TEST_F(InstanceLifeTest, CreateAcceptStartStopRestartCloneAndDeleteWhileRunning) {
  auto created = call("POST", "/api/instances", json{{"name", "Life"}, {"mcVersion", "1.20.1"}, {"loaderType", "vanilla"}, {"javaArgs", "-Xmx512M"}});
  ASSERT_EQ(created.status, 201) << created.text;
  const std::string id = created.body.at("id").get<std::string>();
  use_free_port(id);
  place_server(id);

  // The server is already in place here, so the missing EULA acceptance is what stops the start;
  // the same request returns 200 once it is accepted.
  auto refused = call("POST", "/api/instances/" + id + "/start");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.text,
            "The Minecraft EULA has not been accepted for instance 'Life'. Accept it in the admin UI (Settings tab) "
            "first.");

  ASSERT_EQ(call("POST", "/api/instances/" + id + "/eula", json{{"accepted", true}}).status, 200);
  auto started = call("POST", "/api/instances/" + id + "/start");
  ASSERT_EQ(started.status, 200) << started.text;
  // A 200 from start does not mean the server is up, so the view is polled; a view without
  // "booted" counts as not booted yet.
  auto view = wait_for_view(id, [](const json& v) { return v.value("booted", false); });
  EXPECT_TRUE(view.at("running").get<bool>());
  const auto port = static_cast<std::uint16_t>(view.at("internalMcPort").get<int>());
  EXPECT_TRUE(query_fake_status(port, 5s));
  EXPECT_EQ(call("POST", "/api/instances/" + id + "/start").text, "Instance 'Life' is already running");
  EXPECT_EQ(call("POST", "/api/instances/" + id + "/clone", json{{"name", "Copy"}}).status, 409);

  ASSERT_EQ(call("POST", "/api/instances/" + id + "/stop").status, 200);
  // Read once, without polling: the stop must have finished by the time it replies.
  view = call("GET", "/api/instances/" + id).body;
  EXPECT_FALSE(view.at("running").get<bool>());
  EXPECT_EQ(view.at("lastShutdownReason"), "manual");
  EXPECT_FALSE(query_fake_status(port, 500ms));

  // Restart is called on a stopped instance, so it has to work as a plain start too.
  ASSERT_EQ(call("POST", "/api/instances/" + id + "/restart").status, 200);
  // The reason is cleared once the start has gone through, which a fast
  // server can outrun with its boot line.
  view = wait_for_view(id, [](const json& v) {
    return v.value("booted", false) && v.at("lastShutdownReason").is_null();
  });
  EXPECT_TRUE(view.value("booted", false));
  EXPECT_TRUE(view.at("lastShutdownReason").is_null());
  // Cloning a running instance gets 409, as checked above, so the source is stopped first.
  ASSERT_EQ(call("POST", "/api/instances/" + id + "/stop").status, 200);

  auto clone = call("POST", "/api/instances/" + id + "/clone", json{{"name", "Copy"}});
  ASSERT_EQ(clone.status, 201) << clone.text;
  const std::string copy = clone.body.at("id").get<std::string>();
  // The view is still the source's, from after the restart; sharing its port would keep the two
  // from running side by side.
  EXPECT_NE(clone.body.at("internalMcPort"), view.at("internalMcPort"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data/instances" / copy / "server/server.jar"));
  use_free_port(copy);

  // Deleting a running instance stops its server first.
  ASSERT_EQ(call("POST", "/api/instances/" + copy + "/eula", json{{"accepted", true}}).status, 200);
  ASSERT_EQ(call("POST", "/api/instances/" + copy + "/start").status, 200);
  const auto copy_view = wait_for_view(copy, [](const json& v) { return v.value("booted", false); });
  // Taken before the delete, since the view that holds the port goes away with the instance.
  const auto copy_port = static_cast<std::uint16_t>(copy_view.at("internalMcPort").get<int>());
  EXPECT_EQ(call("DELETE", "/api/instances/" + copy).status, 204);
  EXPECT_FALSE(query_fake_status(copy_port, 500ms));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data/instances" / copy));

  // This one is already stopped, so the delete without a running server is covered as well.
  EXPECT_EQ(call("DELETE", "/api/instances/" + id).status, 204);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data/instances" / id));
  auto gone = call("DELETE", "/api/instances/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.text, "Instance not found");
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(call("GET", "/api/instances").body, (json{{"instances", json::array()}}));
}

}  // namespace
}  // namespace dravik::tests
