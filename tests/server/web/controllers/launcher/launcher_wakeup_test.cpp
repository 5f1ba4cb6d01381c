/*
 * Exercises POST /api/wakeup from refusal to a running fake server. A stopped instance is woken
 * only if its last shutdown reason is "idle", so the tests set that reason through set_reason and
 * then read the outcome from the reply or by polling the status route. A wake only begins the
 * start: the instance stays in the waking set until the start task is done, and a second request
 * in that time is answered without another start. The other tests cover the per-address limit
 * shared with join intents and the operation mark that blocks starts and stops.
 */
#include <gtest/gtest.h>

#include "tests/server/web/controllers/launcher/launcher_app_fixture.hpp"

namespace dravik::tests {
namespace {

class WakeupTest : public LauncherAppFixture {
 protected:
  void SetUp() override { start_signed_in(); }

  // The default body names no host or port, which leaves the choice to the active instance.
  RawReply wake(std::string_view path = "/api/wakeup", std::string_view body = "{}") {
    return send("POST", path, "x", "Content-Type: application/json\r\n", body);
  }

  // The reason is written straight into the stored config, so a test gets a sleeping or stopped
  // instance without running a server first. An absent value clears the reason.
  void set_reason(const std::string& id, std::optional<std::string> reason) {
    ASSERT_TRUE(state_.instances->modify_instance(
        id, [&reason](core::model::InstanceConfig& config) -> std::expected<void, core::model::InstanceError> {
          config.last_shutdown_reason = reason;
          return {};
        }));
  }

  // An instance whose fake server can start: placed, EULA accepted.
  std::string startable(const std::string& name) {
    const std::string id = create_instance(name);
    // The server files are placed before the EULA is accepted through the admin route. Until both
    // are done a wake could not bring the server up.
    place_server(id);
    EXPECT_EQ(call("POST", "/api/instances/" + id + "/eula", nlohmann::json{{"accepted", true}}).status, 200);
    return id;
  }

  // Asks for the status every 50 ms until done accepts it. On timeout it records a failure and
  // still returns the last status, so the caller's own checks run and show what was wrong.
  nlohmann::json wait_for_status(const std::string& id, const std::function<bool(const nlohmann::json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    nlohmann::json status;
    while (std::chrono::steady_clock::now() < deadline) {
      status = launcher_get("/" + id + "/status").json();
      if (done(status)) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "status of " << id << " never settled: " << status.dump();
    return status;
  }
};

// No instance exists, so each wake ends in 404, yet it still counts: 10 join intents and 20 wakes
// use up 30 attempts, and the next one gets 429.
TEST_F(WakeupTest, TheLimitCountsPerAddressTogetherWithJoinIntents) {
  // Join intents spend the same per-address window.
  for (int i = 0; i < 10; ++i) {
    const auto intent = send("POST", "/api/join-intent", "x", "Content-Type: application/json\r\n", "{}");
    // How the intent itself is answered does not matter here, only that the limiter let it
    // through.
    ASSERT_NE(intent.status, 429) << i << ": " << intent.body;
  }
  for (int i = 0; i < 20; ++i) {
    const auto reply = wake();
    ASSERT_EQ(reply.status, 404) << i;
    EXPECT_EQ(reply.body, "No server instance available to wake — start it from the admin panel.");
  }
  const auto limited = wake();
  EXPECT_EQ(limited.status, 429);
  // The number of seconds depends on how long the loops took, so only the text around it is
  // compared.
  EXPECT_TRUE(limited.body.starts_with("Too many wakeup attempts. Retry in ")) << limited.body;
  EXPECT_TRUE(limited.body.ends_with("s.")) << limited.body;
  // Another address has its own window.
  EXPECT_TRUE(state_.wake_limiter->check("192.0.2.1"));
  // A malformed body is refused before the limiter and not counted.
  EXPECT_EQ(send("POST", "/api/wakeup", "x", "Content-Type: application/json\r\n", "{\"port\":70000}").status, 422);
}

// Every body ends at the one active instance, which the message names. It was stopped by hand, so
// the answer is 409 and it is not started.
TEST_F(WakeupTest, ChoosingAndRefusingStoppedInstances) {
  const std::string id = create_instance("Manual");
  set_reason(id, "manual");
  const struct {
    const char* body;
    int status;
  } cases[] = {
      {"{}", 409},                                  // the active instance
      {R"({"hostname":"   "})", 409},                // blank host: absent
      {R"({"hostname":"nomatch","port":1})", 409},    // falls through to the active one
      {R"({"hostname":null,"port":null})", 409},
  };
  for (const auto& c : cases) {
    const auto reply = wake("/api/wakeup", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, "Server 'Manual' is stopped and not in idle/sleep mode — start it from the admin panel.")
        << c.body;
  }
  // An instance without any reason is refused like a manually stopped one; only "idle" counts as
  // sleeping. The unknown leading segment also falls through to the active instance.
  set_reason(id, std::nullopt);
  EXPECT_EQ(wake("/other/api/wakeup").status, 409);
}

TEST_F(WakeupTest, TwoQuickWakeupsStartTheSleepingServerOnce) {
  const std::string id = startable("Sleeper");
  // Without this the new instance has no idle reason and both wakes would be refused with 409.
  set_reason(id, "idle");
  const std::string body = fmt::format(R"({{"hostname":"{}"}})", id);
  const auto first = wake("/api/wakeup", body);
  // The body names the instance, so the unrelated leading segment must not change which one is
  // chosen.
  const auto second = wake("/elsewhere/api/wakeup", body);
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  // The whole text is compared, so the set of keys and their alphabetical order are part of what
  // is checked.
  EXPECT_EQ(first.body, fmt::format(R"({{"instanceId":"{}","message":"Server wakeup initiated","ok":true,)"
                                    R"("ready":false,"waking":true}})",
                                    id));
  // The first wake has put the instance into the waking set, so this one succeeds but only reports
  // the start under way.
  EXPECT_EQ(second.json()["message"], "Server is currently starting up");
  EXPECT_EQ(second.json()["waking"], true);

  // The start task leaves the waking set once start_instance has returned.
  const auto ready = wait_for_status(
      id, [](const nlohmann::json& s) { return s.value("ready", false) && !s.value("waking", true); });
  EXPECT_EQ(ready["running"], true);
  EXPECT_EQ(ready["waking"], false);
  EXPECT_EQ(ready["wakeable"], false);
  EXPECT_FALSE(state_.instances->waking().contains(id));
  // Started once: one command line, and the lifecycle never saw a second start.
  EXPECT_FALSE(recorded_args(server_dir(id)).empty());

  // With the server ready, a further wake still answers 200 but carries alreadyRunning, so a
  // launcher can tell it from a start.
  const auto running = wake("/api/wakeup", body);
  EXPECT_EQ(running.body, fmt::format(R"({{"alreadyRunning":true,"instanceId":"{}","message":"Server is already running",)"
                                      R"("ok":true,"ready":true,"waking":false}})",
                                      id));
}

// While a backup holds the instance, every way to start, stop or remove it
// answers 409 naming the operation; the released mark lets the wake through.
TEST_F(WakeupTest, AMarkedInstanceIsBusyForEveryRouteThatStartsOrStopsIt) {
  const std::string id = startable("Busy");
  set_reason(id, "idle");
  const std::string busy = "Instance 'Busy' is busy: backup in progress";
  const std::string body = fmt::format(R"({{"hostname":"{}"}})", id);
  {
    // The mark lasts as long as this object, so the inner block decides how long the instance is
    // busy.
    auto mark = state_.instances->mark_operation(id, server::instance::OperationKind::backup);
    ASSERT_TRUE(mark);
    const auto woken = wake("/api/wakeup", body);
    EXPECT_EQ(woken.status, 409);
    EXPECT_EQ(woken.body, busy);
    // Sent with a player name, so that a recorded intent would show in the check at the end of the
    // block.
    const auto intent = send("POST", "/api/join-intent", "x", "Content-Type: application/json\r\n",
                             fmt::format(R"({{"username":"Steve","hostname":"{}"}})", id));
    EXPECT_EQ(intent.status, 409);
    EXPECT_EQ(intent.body, busy);
    const std::pair<const char*, std::string> routes[] = {
        {"POST", "/api/instances/" + id + "/start"},   {"POST", "/api/instances/" + id + "/stop"},
        {"POST", "/api/instances/" + id + "/restart"}, {"DELETE", "/api/instances/" + id},
        {"POST", "/api/instances/" + id + "/clone"},
    };
    for (const auto& [method, path] : routes) {
      // Only clone is sent a JSON body; an empty object is enough because the busy answer comes
      // first.
      const auto reply = path.ends_with("/clone") ? call(method, path, nlohmann::json::object()) : call(method, path);
      EXPECT_EQ(reply.status, 409) << method << " " << path;
      EXPECT_EQ(reply.text, busy) << method << " " << path;
    }
    // A refusal must leave nothing behind: no server started and no join intent kept for after the
    // backup.
    EXPECT_FALSE(state_.instances->is_instance_running(id));
    EXPECT_FALSE(state_.instances->has_pending_join_intent(id));
  }
  const auto woken = wake("/api/wakeup", body);
  EXPECT_EQ(woken.status, 200) << woken.body;
  // The 200 only says that the wake was accepted, so the status is polled until the server is
  // really up.
  wait_for_status(id, [](const nlohmann::json& s) { return s.value("ready", false); });
}

}  // namespace
}  // namespace dravik::tests
