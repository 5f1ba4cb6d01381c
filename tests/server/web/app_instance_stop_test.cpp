// Stops and deletions that cannot finish, over HTTP through the router
// start-up builds: the endpoints say so and the instance stays whole.
#include <gtest/gtest.h>

#include <csignal>

#include "server/instance/instance_lifecycle.hpp"
#include "server/services/manifest/bom_title.hpp"
#include "tests/server/web/instance_app_fixture.hpp"

namespace dravik::tests {
namespace {

using nlohmann::json;

// SIGTERM as the forced kill, and a server that ignores both "stop" and
// SIGTERM: a child that outlives its kill.
class SurvivingServerTest : public InstanceAppFixture {
 protected:
  // The hook reaches the built state before the router takes it, so the stop, restart and delete
  // endpoints all run with the replaced kill.
  void SetUp() override {
    start_signed_in(use_outlivable_kill);
  }

  // This only matters when the test ends early with the child still alive. The guard is needed
  // because kill with -1 would signal every process the user may signal.
  void TearDown() override {
    if (survivor_ > 0) ::kill(survivor_, SIGKILL);
    InstanceAppFixture::TearDown();
  }

  int survivor_ = -1;
};

TEST_F(SurvivingServerTest, StopRestartAndDeleteAnswerTheErrorAndKeepTheInstance) {
  const std::string id = create_instance("Survivor");
  fake_server::Modes modes;
  modes.ignore_stop = true;
  modes.ignore_sigterm = true;
  place_server(id, modes);
  ASSERT_EQ(call("POST", "/api/instances/" + id + "/eula", json{{"accepted", true}}).status, 200);
  ASSERT_EQ(call("POST", "/api/instances/" + id + "/start").status, 200);
  // The view taken once the server has booted is the baseline for the port checks in the loop.
  const auto before = wait_for_view(id, [](const json& v) { return v.value("booted", false); });
  const auto manager = state_.instances->get_process(id);
  ASSERT_TRUE(manager);
  {
    // The process state is shared with the running server's manager, so the pid is copied out
    // under its mutex.
    std::lock_guard lock(manager->state()->mutex);
    survivor_ = manager->state()->state.pid;
  }
  const std::string message = fmt::format("The server process {} is still running after a forced kill.", survivor_);

  // The empty path makes DELETE address the instance itself. A refusal must leave the server
  // running, because the next request in the list starts from that same instance.
  for (const auto& [method, path] : {std::pair{"POST", "/stop"}, {"POST", "/restart"}, {"DELETE", ""}}) {
    const auto refused = call(method, "/api/instances/" + id + path);
    EXPECT_EQ(refused.status, 500) << method << path;
    EXPECT_EQ(refused.text, message) << method << path;
    const auto view = call("GET", "/api/instances/" + id);
    ASSERT_EQ(view.status, 200) << method << path;
    EXPECT_TRUE(view.body.value("running", false)) << method << path;
    EXPECT_EQ(view.body.at("internalMcPort"), before.at("internalMcPort"));
    EXPECT_EQ(view.body.at("externalMcPort"), before.at("externalMcPort"));
  }
  EXPECT_TRUE(std::filesystem::exists(server_dir(id) / "server.jar"));

  ::kill(survivor_, SIGKILL);
  // Once killed, the pid may be given to another process, so TearDown must not signal it again.
  survivor_ = -1;
  // A view without the field counts as still running, so the wait does not end on an incomplete
  // answer.
  wait_for_view(id, [](const json& v) { return !v.value("running", true); });
  EXPECT_EQ(call("DELETE", "/api/instances/" + id).status, 204);
  EXPECT_FALSE(std::filesystem::exists(server_dir(id)));
}

class ManifestStoreAppTest : public InstanceAppFixture {
 protected:
  void SetUp() override { start_signed_in(); }
};

TEST_F(ManifestStoreAppTest, DeletingAnInstanceForgetsItsManifestStore) {
  const std::string id = create_instance("Manifest");
  const auto path = server::services::instance_bom_path(dir_ / "data/instances" / id);
  const auto held = state_.bom_stores->store_for(path);
  const std::size_t stores = state_.bom_stores->size();
  ASSERT_EQ(call("DELETE", "/api/instances/" + id).status, 204);
  // The size is read before the path is asked for again, since that lookup may itself add a store.
  EXPECT_EQ(state_.bom_stores->size(), stores - 1);
  EXPECT_NE(state_.bom_stores->store_for(path), held) << "a later instance of the id starts afresh";
}

}  // namespace
}  // namespace dravik::tests
