// Starting, stopping, restarting and deleting instances over HTTP, with a
// fake of the supervisor's start and stop: the whole life of an instance, a
// restart voided by a stop, and a delete that arrives during a start.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/immutable_file.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/web/controllers/instances/instances_world.hpp"

namespace dravik::tests {
namespace {

using namespace instances_test;

// Drives instances through start, stop, restart, clone and delete, and compares each reply with
// the instance's state and with the log the fake lifecycle keeps of its calls. In that log "start
// <id>" marks an attempt, "started <id>" one that went through, and a stop ends in its reason, or
// "-" when it has none. Tests of overlapping requests send one on a second thread, wait until the
// log or the phase shows it has reached the wanted point, and only then send the other. The
// timings built here keep the waits short.
web::controllers::instances::LifecycleTimings quick(std::chrono::milliseconds restart_delay = std::chrono::milliseconds(50)) {
  // The poll and the restart delay are short to keep tests quick, while the settle limit is far
  // longer than a normal reply, so that one test can tell an immediate refusal from one that
  // waited.
  return web::controllers::instances::LifecycleTimings{.restart_delay = restart_delay,
                                            .settle_poll = std::chrono::milliseconds(5),
                                            .settle_limit = std::chrono::seconds(20)};
}

// A new instance, its EULA accepted and its server started.
std::string create_running(InstancesWorld& world) {
  const std::string id = world.create();
  // Non-fatal checks, since a fatal one can only be used in a function returning void; a failure
  // here is reported but the id is still returned.
  EXPECT_EQ(world.send("POST", "/api/instances/" + id + "/eula", R"({"accepted":true})").status, 200);
  EXPECT_EQ(world.send("POST", "/api/instances/" + id + "/start").status, 200);
  return id;
}

// Takes the instance's display name and not its id, because that is what the message quotes.
std::string eula_refusal(std::string_view name) {
  return fmt::format(
      "The Minecraft EULA has not been accepted for instance '{}'. Accept it in the admin UI (Settings tab) first.",
      name);
}

// The steps build on each other: each leaves the instance in the state the next one needs, so
// reordering them changes what is tested.
TEST(InstancesLifecycleTest, TheWholeLifeOfAnInstance) {
  InstancesWorld world(quick());
  world.serve();
  const std::string id = world.create(R"({"name":"Life","mcVersion":"1.20.1","loaderType":"fabric"})");

  // The EULA gates the start until it is accepted.
  auto started = world.send("POST", "/api/instances/" + id + "/start");
  EXPECT_EQ(started.status, 409);
  EXPECT_EQ(started.body, eula_refusal("Life"));
  EXPECT_EQ(world.send("GET", "/api/instances/" + id + "/eula").json()["accepted"], false);
  EXPECT_EQ(world.send("POST", "/api/instances/" + id + "/eula", R"({"accepted":true})").body,
            R"({"accepted":true})");

  started = world.send("POST", "/api/instances/" + id + "/start");
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body, R"({"ok":true})");
  // Read without polling: by the time the start has answered, the instance must already be booted.
  auto view = world.view(id);
  EXPECT_EQ(view["running"], true);
  EXPECT_EQ(view["booted"], true);
  EXPECT_EQ(view["booting"], false);
  EXPECT_EQ(view["stopping"], false);

  const auto again = world.send("POST", "/api/instances/" + id + "/start");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "Instance 'Life' is already running");

  // A running source cannot be cloned.
  const auto clone_running = world.send("POST", "/api/instances/" + id + "/clone", "{}");
  EXPECT_EQ(clone_running.status, 409);
  EXPECT_EQ(clone_running.body, "Cannot clone instance 'Life' while it is currently running. Please stop it first.");

  const auto stopped = world.send("POST", "/api/instances/" + id + "/stop");
  EXPECT_EQ(stopped.body, R"({"ok":true})");
  view = world.view(id);
  EXPECT_EQ(view["running"], false);
  // The requested stop is recorded as "manual", and only an idle stop makes an instance wakeable.
  EXPECT_EQ(view["lastShutdownReason"], "manual");
  EXPECT_EQ(view["wakeable"], false);
  EXPECT_EQ(view["crashed"], false) << "a requested stop is no crash";

  // Restarting an instance that is already stopped is allowed and ends with it running.
  const auto restarted = world.send("POST", "/api/instances/" + id + "/restart");
  EXPECT_EQ(restarted.status, 200);
  EXPECT_EQ(restarted.body, R"({"message":"Server is restarting...","ok":true})");
  ASSERT_TRUE(eventually([&] { return world.instances().is_instance_running(id); }));
  // Counts only the restart's own stop. The stop request before it is logged with the reason
  // "manual" and so does not match the "-" entry.
  EXPECT_EQ(world.lifecycle().count("stop " + id + " -"), 1u);
  // The clone below needs a stopped source, as the refusal above showed.
  ASSERT_EQ(world.send("POST", "/api/instances/" + id + "/stop").status, 200);

  const auto cloned = world.send("POST", "/api/instances/" + id + "/clone", R"({"name":"Copy"})");
  ASSERT_EQ(cloned.status, 201) << cloned.body;
  const std::string copy = cloned.json()["id"];
  EXPECT_EQ(cloned.json()["name"], "Copy");
  // The server folder's files come along with a clone, so the copy already has its EULA accepted.
  EXPECT_TRUE(fs::exists(world.server_file(copy, "eula.txt")));

  const auto deleted = world.send("DELETE", "/api/instances/" + id);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_FALSE(fs::exists(world.folder(id)));
  EXPECT_EQ(world.send("GET", "/api/instances/" + id).status, 404);
  const auto listed = world.send("GET", "/api/instances").json()["instances"];
  // Deleting the source must not touch the clone, which has to be the one instance left.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], copy);
}

TEST(InstancesLifecycleTest, RefusalsAndAnswersForUnknownIds) {
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
  };
  // Stop is the odd one out: for an unknown id it answers success, while the others answer 404.
  // The delete's message leaves out the id that the start and restart messages name.
  const std::vector<Case> cases = {
      {"DELETE", "/api/instances/ghost", 404, "Instance not found"},
      {"POST", "/api/instances/ghost/start", 404, "Instance not found: ghost"},
      {"POST", "/api/instances/ghost/restart", 404, "Instance not found: ghost"},
      {"POST", "/api/instances/ghost/stop", 200, R"({"ok":true})"},
  };
  InstancesWorld world(quick());
  world.serve();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const auto reply = world.send(c.method, c.path);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  // Neither the unknown restart nor the delete stopped anything.
  EXPECT_EQ(world.lifecycle().calls(), (std::vector<std::string>{"start ghost", "stop ghost manual"}));
}

TEST(InstancesLifecycleTest, ARestartWhoseStartIsRefusedAnswersTheRefusalAsStartDoes) {
  InstancesWorld world(quick());
  world.serve();
  const std::string id = world.create(R"({"name":"Unsigned","mcVersion":"1.20.1","loaderType":"fabric"})");
  const auto started = world.send("POST", "/api/instances/" + id + "/start");
  const auto restarted = world.send("POST", "/api/instances/" + id + "/restart");
  EXPECT_EQ(restarted.status, 409);
  EXPECT_EQ(restarted.body, eula_refusal("Unsigned"));
  EXPECT_EQ(restarted.status, started.status);
  EXPECT_EQ(restarted.body, started.body);
  // One attempt from the start and one from the restart. Refused attempts are logged too, so the
  // equal replies come from two separate tries.
  EXPECT_EQ(world.lifecycle().count("start " + id), 2u);
  EXPECT_FALSE(world.instances().is_instance_running(id));
}

// The restart's stop is awaited; a stop, delete or second restart arriving
// in the wait before its start calls that start off, and the restart says so.
TEST(InstancesLifecycleTest, AStopDuringTheRestartWindowVoidsTheDelayedStart) {
  // A window long enough for the stop to arrive inside it on a busy machine.
  InstancesWorld world(quick(std::chrono::seconds(1)));
  world.serve();
  const std::string id = world.create();
  ASSERT_EQ(world.send("POST", "/api/instances/" + id + "/eula", R"({"accepted":true})").status, 200);

  // Sent from another thread because the restart answers only after its delayed start has run or
  // been called off, and the stop has to be sent in between.
  auto first = std::async(std::launch::async, [&] { return world.send("POST", "/api/instances/" + id + "/restart"); });
  // The reasonless stop in the log shows that the restart has passed its first half, so the next
  // request lands in the one-second wait before its start.
  ASSERT_TRUE(eventually([&] { return world.lifecycle().count("stop " + id + " -") == 1; }));
  ASSERT_EQ(world.send("POST", "/api/instances/" + id + "/stop").status, 200);
  const auto called_off = first.get();
  EXPECT_EQ(called_off.status, 409);
  EXPECT_EQ(called_off.body, web::controllers::instances::kRestartCalledOffMessage);
  // A second restart's start comes after the first one's would have.
  const auto second = world.send("POST", "/api/instances/" + id + "/restart");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, R"({"message":"Server is restarting...","ok":true})");
  // One attempt and one success, both belonging to the second restart; a delayed start that had
  // not been voided would make the count two.
  EXPECT_EQ(world.lifecycle().count("started " + id), 1u);
  EXPECT_EQ(world.lifecycle().count("start " + id), 1u);
  EXPECT_TRUE(world.instances().is_instance_running(id));
}

TEST(InstancesLifecycleTest, ADeleteDuringTheRestartWindowVoidsTheDelayedStart) {
  InstancesWorld world(quick(std::chrono::milliseconds(300)));
  world.serve();
  const std::string id = world.create();
  // Serves as a clock: its restart begins after the delete and waits the same 300 ms, so once it
  // has answered, the deleted instance's start would have been due.
  const std::string other = world.create(R"({"name":"Other","mcVersion":"1.20.1","loaderType":"vanilla"})");
  ASSERT_EQ(world.send("POST", "/api/instances/" + id + "/eula", R"({"accepted":true})").status, 200);
  ASSERT_EQ(world.send("POST", "/api/instances/" + other + "/eula", R"({"accepted":true})").status, 200);

  auto restart =
      std::async(std::launch::async, [&] { return world.send("POST", "/api/instances/" + id + "/restart"); });
  // Without this wait the delete could arrive before the restart and the case would no longer test
  // the window.
  ASSERT_TRUE(eventually([&] { return world.lifecycle().count("stop " + id + " -") == 1; }));
  ASSERT_EQ(world.send("DELETE", "/api/instances/" + id).status, 204);
  EXPECT_EQ(restart.get().body, web::controllers::instances::kRestartCalledOffMessage);
  ASSERT_EQ(world.send("POST", "/api/instances/" + other + "/restart").status, 200);
  EXPECT_EQ(world.lifecycle().count("started " + other), 1u);
  // Zero attempts, not merely zero successes: the start must not even be tried for a deleted
  // instance.
  EXPECT_EQ(world.lifecycle().count("start " + id), 0u);
  EXPECT_FALSE(world.instances().is_instance_running(id));
}

TEST(InstancesLifecycleTest, DeletingARunningInstanceStopsIt) {
  InstancesWorld world(quick());
  world.serve();
  const std::string id = create_running(world);
  const auto deleted = world.send("DELETE", "/api/instances/" + id);
  EXPECT_EQ(deleted.status, 204);
  // The delete stops the server without a reason, so the entry ends in "-" where a stop request
  // leaves "manual".
  EXPECT_EQ(world.lifecycle().calls().back(), "stop " + id + " -");
  EXPECT_FALSE(world.instances().is_instance_running(id));
  // The process object must be gone from the registry as well, not just be marked as stopped.
  EXPECT_EQ(world.instances().get_process(id), nullptr);
  EXPECT_FALSE(fs::exists(world.folder(id)));
  EXPECT_EQ(world.send("DELETE", "/api/instances/" + id).body, "Instance not found");
}

// What refuses a delete is found before its server is stopped: refused, the
// instance is listed and running as it was; once nothing refuses it, the same
// delete stops the server and goes through.
TEST(InstancesLifecycleTest, ARefusedDeleteLeavesTheServerRunning) {
  InstancesWorld world(quick());
  world.serve();
  const std::string id = create_running(world);
  {
    // Keeps the folder from being removed until the end of this block; the delete after the block
    // depends on that release.
    tests::ImmutableFile pinned(world.folder(id));
    // Where the folder cannot be pinned, the delete would go through and the checks below would
    // mean nothing, so the test is skipped.
    if (!pinned.held()) GTEST_SKIP() << "this file system or user cannot make a folder immutable";
    const auto refused = world.send("DELETE", "/api/instances/" + id);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, "Could not delete the instance's folder: Operation not permitted");
    // No stop in the log shows that the obstacle was found first; a server that had been stopped
    // and started again would also be running, but would leave an entry.
    EXPECT_EQ(world.lifecycle().count("stop " + id + " -"), 0u);
    EXPECT_TRUE(world.instances().is_instance_running(id));
    EXPECT_EQ(world.send("GET", "/api/instances/" + id).status, 200);
  }
  EXPECT_EQ(world.send("DELETE", "/api/instances/" + id).status, 204);
  EXPECT_EQ(world.lifecycle().count("stop " + id + " -"), 1u);
  EXPECT_FALSE(fs::exists(world.folder(id)));
}

// While a delete stops the server, the instance is listed and read as being
// deleted, and every other change, another delete included, is refused as
// busy; it is gone only once the delete answers.
TEST(InstancesLifecycleTest, WhileADeleteStopsTheServerTheInstanceIsListedAndChangesAreBusy) {
  InstancesWorld world(quick());
  world.serve();
  const std::string id = create_running(world);
  const std::string name = world.view(id)["name"];
  // Holds the delete at its stop, which keeps the instance in the stopping phase for as long as
  // the checks below take.
  world.lifecycle().hold_stops();
  auto deletion = std::async(std::launch::async, [&] { return world.send("DELETE", "/api/instances/" + id); });
  // Until the phase changes, the delete may not have claimed the instance yet, and a request sent
  // too early could succeed or be the one that wins.
  ASSERT_TRUE(eventually([&] { return world.instances().phase(id) == server::instance::InstancePhase::stopping; }));

  const auto read = world.send("GET", "/api/instances/" + id);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.json()["operation"], "deletion");
  EXPECT_EQ(world.send("GET", "/api/instances").json()["instances"].size(), 1u);
  const std::string busy = "Instance '" + name + "' is busy: deletion in progress";
  const std::pair<std::string, std::string> changes[] = {
      {"DELETE", ""}, {"POST", "/start"}, {"POST", "/stop"}, {"POST", "/restart"}, {"PATCH", ""}};
  for (const auto& [method, path] : changes) {
    SCOPED_TRACE(method + path);
    const auto asked = std::chrono::steady_clock::now();
    // Only PATCH needs a body here; the other changes are sent with an empty one.
    const auto refused = world.send(method, "/api/instances/" + id + path, method == "PATCH" ? R"({"name":"Else"})" : "");
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(refused.body, busy);
    // The stop is held, so a request that waited for the instance to settle would use up the whole
    // 20-second limit before answering.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, quick().settle_limit) << "answered at once, not once settled";
  }
  // A zero wait only asks whether the delete has answered; it must still be pending after the
  // refusals.
  EXPECT_EQ(deletion.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_TRUE(fs::exists(world.folder(id)));

  // Must come before get(), which would otherwise wait for a delete that cannot finish.
  world.lifecycle().release_stops();
  EXPECT_EQ(deletion.get().status, 204);
  EXPECT_EQ(world.send("GET", "/api/instances/" + id).status, 404);
  EXPECT_FALSE(fs::exists(world.folder(id)));
}

TEST(InstancesLifecycleTest, ADeleteDuringAStartWaitsForItAndStopsTheServer) {
  InstancesWorld world(quick());
  world.serve();
  const std::string id = world.create();
  ASSERT_EQ(world.send("POST", "/api/instances/" + id + "/eula", R"({"accepted":true})").status, 200);
  // Holds the start partway, so the delete is certain to arrive while the instance is in the
  // starting phase.
  world.lifecycle().hold_starts();
  auto start = std::async(std::launch::async, [&] { return world.send("POST", "/api/instances/" + id + "/start"); });
  ASSERT_TRUE(eventually([&] { return world.instances().phase(id) == server::instance::InstancePhase::starting; }));

  auto deletion = std::async(std::launch::async, [&] { return world.send("DELETE", "/api/instances/" + id); });
  // The delete cannot finish while the start is held.
  EXPECT_EQ(deletion.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_TRUE(fs::exists(world.folder(id)));
  // Releases the start, which both pending requests are waiting for.
  world.lifecycle().release_starts();

  EXPECT_EQ(start.get().status, 200);
  EXPECT_EQ(deletion.get().status, 204);
  const auto calls = world.lifecycle().calls();
  // Guards the index below: a start that ran and was then stopped leaves at least "start",
  // "started" and "stop".
  ASSERT_GE(calls.size(), 3u);
  // The order proves that the delete let the start finish and then stopped the server it had
  // brought up, so no server is left running without its folder.
  EXPECT_EQ(calls[calls.size() - 2], "started " + id);
  EXPECT_EQ(calls.back(), "stop " + id + " -");
  EXPECT_FALSE(world.instances().is_instance_running(id));
  EXPECT_EQ(world.instances().phase(id), server::instance::InstancePhase::stopped);
  EXPECT_FALSE(fs::exists(world.folder(id)));
}

TEST(InstancesLifecycleTest, TheViewNamesTheOperationHoldingTheInstanceUntilItEnds) {
  using server::instance::OperationKind;
  InstancesWorld world(quick());
  world.serve();
  const std::string id = world.create();
  EXPECT_TRUE(world.view(id)["operation"].is_null());

  // The names are what the view shows, with a space where the enumerator has an underscore, as in
  // "world generation".
  const std::pair<OperationKind, std::string> kinds[] = {
      {OperationKind::backup, "backup"},   {OperationKind::restore, "restore"},
      {OperationKind::clone, "clone"},     {OperationKind::world_generation, "world generation"},
      {OperationKind::crash_fix, "crash fix"},
  };
  for (const auto& [kind, name] : kinds) {
    SCOPED_TRACE(name);
    // Marks the operation directly on the registry, so the view can be tested for each kind
    // without running a real backup, restore or clone.
    auto mark = world.instances().mark_operation(id, kind);
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(world.view(id)["operation"], name);
    EXPECT_EQ(world.send("GET", "/api/instances").json()["instances"][0]["operation"], name);
    // Released by hand while the mark is still in scope, because the view has to be read after the
    // operation ends, and the next kind needs the instance free.
    mark->release();
    EXPECT_TRUE(world.view(id)["operation"].is_null());
  }
}

TEST(InstancesLifecycleTest, WithoutAStartOperationStartAnswersThatItIsUnavailable) {
  InstancesWorld world(quick());
  // Serves with no start operation in place. Only starting depends on it here: stopping an
  // instance that is not running and deleting it still succeed.
  world.serve_without_lifecycle();
  const std::string id = world.create();
  const auto reply = world.send("POST", "/api/instances/" + id + "/start");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Starting instance servers is not available yet");
  EXPECT_EQ(world.send("POST", "/api/instances/" + id + "/stop").body, R"({"ok":true})");
  EXPECT_EQ(world.send("DELETE", "/api/instances/" + id).status, 204);
}

}  // namespace
}  // namespace dravik::tests
