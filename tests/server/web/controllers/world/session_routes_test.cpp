/*
 * Drives the warm-session routes (ensure, stream-viewport, stop) through the signed-in application
 * and checks the reply text, the number of sessions, the engine table and the files on disk. SetUp
 * gives one set of preview services to both the application and a WarmSessionManager, so a test
 * can post a request and then ask the same manager what it holds. The driver kind is set before
 * SetUp reads it, which lets the Docker variant reuse the whole fixture.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "server/services/preview_session/warm_session_manager.hpp"
#include "tests/server/process/process_fixture.hpp"
#include "tests/server/services/preview_session/manual_session_clock.hpp"
#include "tests/server/web/controllers/world/world_app_fixture.hpp"

namespace dravik::tests {
namespace {

using namespace std::chrono_literals;
using server::services::preview_session::ManualSessionClock;
using server::services::preview_session::WarmSessionManager;

// The application with warm sessions of its own: engines run the fake game
// server, their delayed writes wait on a hand-moved clock.
class SessionRoutesTest : public WorldAppFixture {
 protected:
  // Builds fuller preview services than start_world_app does: with the properties locks and an
  // installer set, a generation can really start here instead of ending at once.
  void SetUp() override {
    start_signed_in([this](server::AppState& state) {
      state.engines = server::services::preview::EngineTable::create(2);
      state.engine_workers = std::make_shared<core::concurrency::WorkerPool>(2, 4);
      auto preview = std::make_shared<server::services::preview::PreviewServices>();
      preview->engines = state.engines;
      preview->instances = state.instances;
      preview->installer = std::make_shared<FakeInstaller>();
      preview->properties_locks = state.instances->properties_locks();
      preview->execution_driver = driver_;
      state.preview = preview;
      sessions_ = WarmSessionManager::create(preview, clock_);
      state.preview_sessions = sessions_;
    });
    // A fatal assertion in a helper only returns from that helper, so SetUp has to stop by itself
    // before it uses an application that did not start.
    if (HasFatalFailure()) return;
    id_ = create_instance("Mapped");
  }

  void TearDown() override {
    // Sessions end while the engine table and workers are still up; the base TearDown kills and
    // shuts those down. The pointer is null when SetUp failed early.
    if (sessions_) sessions_->end_all();
    WorldAppFixture::TearDown();
  }

  // The fake game server in the instance's folder, listening on no port, as an engine runs it.
  void place_engine_server() {
    fake_server::Modes modes;
    modes.no_listen = true;
    place_server(id_, modes);
  }

  RawReply session(const std::string& id, std::string_view route, std::string_view body) {
    return post(id, fmt::format("world-map/session/{}", route), body);
  }

  server::config::ExecutionDriverKind driver_ = server::config::ExecutionDriverKind::native;
  std::shared_ptr<ManualSessionClock> clock_ = std::make_shared<ManualSessionClock>();
  std::shared_ptr<WarmSessionManager> sessions_;
  std::string id_;
};

// The same application as start-up builds it under the Docker driver.
class DockerDriverRoutesTest : public SessionRoutesTest {
 protected:
  DockerDriverRoutesTest() { driver_ = server::config::ExecutionDriverKind::docker; }
};

// A body that does not fit the target type gets 422 and only the start of the text is compared;
// one that fits but holds a refused value gets 400 and is compared in full. The second case shows
// that min_x and minX count as one field.
TEST_F(SessionRoutesTest, BodiesAreReadBeforeAnyEngine) {
  constexpr std::string_view kStream = "world-map/session/stream-viewport";
  constexpr std::string_view kEnsure = "world-map/session/ensure";
  constexpr std::string_view kBadBody = "Failed to deserialize the JSON body into the target type: ";
  const std::string missing = std::string(kBadBody) + "missing field `maxZ`";
  const std::string duplicate = std::string(kBadBody) + "duplicate field `minX`";
  const std::string wrong_type = std::string(kBadBody) + "invalid type: string";
  const std::string too_wide = std::string(kBadBody) + "invalid value";
  const std::string twice = std::string(kBadBody) + "duplicate field `seed`";
  // In the first area case x 0 to 262159 covers chunks 0 to 16384, which is 16385, one over the
  // limit. The full 32-bit range is reported as 14062492500001, the square of 3749999, although it
  // spans 2^28 chunks a side, so the area is narrowed before it is counted, and the count needs 64
  // bits.
  const BodyCase cases[] = {
      {kStream, R"({"minX":0,"minZ":0,"maxX":0})", 422, missing, true},
      {kStream, R"({"min_x":0,"minZ":0,"maxX":0,"max_z":0,"minX":1})", 422, duplicate, true},
      {kStream, R"({"minX":"0","minZ":0,"maxX":0,"maxZ":0})", 422, wrong_type, true},
      {kStream, R"({"minX":2147483648,"minZ":0,"maxX":0,"maxZ":0})", 422, too_wide, true},
      {kStream, R"({"seed":"a\nb","minX":0,"minZ":0,"maxX":0,"maxZ":0})", 400,
       "Property values must not contain line breaks."},
      {kStream, R"({"minX":0,"minZ":0,"maxX":262159,"maxZ":0})", 400, "Area too large: 16385 chunks (at most 16384)"},
      {kStream, R"({"min_x":-2147483648,"min_z":-2147483648,"max_x":2147483647,"max_z":2147483647})", 400,
       "Area too large: 14062492500001 chunks (at most 16384)"},
      {kEnsure, R"({"seed":"x\ny"})", 400, "Property values must not contain line breaks."},
      {kEnsure, R"({"seed":"1","seed":"2"})", 422, twice, true},
      {kEnsure, R"({"selectedMods":"a.jar"})", 422, wrong_type, true},
  };
  expect_replies(id_, cases);
  EXPECT_EQ(sessions_->size(), 0U);
  EXPECT_FALSE(state_.engines->running(id_));
}

// Ensure and stream-viewport need an existing instance, while stop answers 200 even for an id that
// does not exist, so a caller can stop without knowing whether a session is there.
TEST_F(SessionRoutesTest, UnknownIdsAreNotFoundWhileStopAlwaysAnswers) {
  for (const std::string id : {"0000beef", "..%2Fx", "default"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(session(id, "ensure", "{}").status, 404);
    EXPECT_EQ(session(id, "stream-viewport", R"({"minX":0,"minZ":0,"maxX":0,"maxZ":0})").status, 404);
  }
  EXPECT_EQ(session("0000beef", "ensure", "{}").body, "Instance not found: 0000beef");
  const auto stopped = session("0000beef", "stop", "");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, R"({"message":"Warm session stopped for instance 0000beef","ok":true})");
}

TEST_F(SessionRoutesTest, AWarmSessionIsEnsuredStreamedToAndStopped) {
  place_engine_server();
  const auto properties = instance_dir(id_) / "server/server.properties";
  const std::string before = read_file(properties);

  const auto ensured = session(id_, "ensure", R"({"seed":"42","selectedMods":[]})");
  ASSERT_EQ(ensured.status, 200) << ensured.body;
  const auto body = nlohmann::json::parse(ensured.body);
  const auto port = body.at("session").at("port").get<int>();
  EXPECT_GT(port, 0);
  EXPECT_EQ(ensured.body, fmt::format(R"({{"ok":true,"session":{{"isBusy":false,"isReady":{},"port":{}}}}})",
                                      body.at("session").at("isReady").get<bool>(), port));
  // The first reply may come before the engine is ready, so its isReady is taken as it comes.
  // Asking again until it is true must give the same port, which shows that a second ensure reuses
  // the session.
  ASSERT_TRUE(eventually([&] {
    return session(id_, "ensure", "{}").body ==
           fmt::format(R"({{"ok":true,"session":{{"isBusy":false,"isReady":true,"port":{}}}}})", port);
  }));

  // Blocks -384 to 383 are chunks -24 to 23, 48 a side, and the 2304 chunks make 9 batches of 256.
  // Both spellings of the field names are accepted within one body.
  const auto streamed = session(id_, "stream-viewport", R"({"minX":-384,"min_z":-384,"max_x":383,"maxZ":383})");
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_EQ(streamed.body,
            R"j({"message":"Dispatched chunk generation for bounds (-384, -384) to (383, 383) in 9 batch(es)","ok":true})j");

  const auto stopped = session(id_, "stop", "");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, fmt::format(R"({{"message":"Warm session stopped for instance {}","ok":true}})", id_));
  EXPECT_EQ(sessions_->size(), 0U);
  // Seed 42 was appended once, and the later ensure with an empty body left it as it was. The
  // comparison relies on a file that had no level-seed line and ended in a newline.
  EXPECT_EQ(read_file(properties), before + "level-seed=42\n");
  const auto input = recorded_stdin(instance_dir(id_) / "server");
  ASSERT_FALSE(input.empty());
  EXPECT_EQ(input.back(), "stop");
}

// With the instance's own server up, ensure starts no engine: it reports port 0 with isLiveServer
// set, and the requested seed 7 does not show in the reply.
TEST_F(SessionRoutesTest, ARunningServerAnswersForItself) {
  place_server(id_);
  ASSERT_EQ(admin_json("POST", "/api/instances/" + id_ + "/eula", nlohmann::json{{"accepted", true}}).status, 200);
  ASSERT_EQ(admin("POST", "/api/instances/" + id_ + "/start").status, 200);
  ASSERT_TRUE(eventually([&] { return state_.instances->phase(id_) == server::instance::InstancePhase::running; }));

  const auto ensured = session(id_, "ensure", R"({"seed":"7"})");
  EXPECT_EQ(ensured.status, 200);
  EXPECT_EQ(ensured.body, R"({"ok":true,"session":{"isBusy":false,"isLiveServer":true,"isReady":true,"port":0}})");
  // The viewport goes to the running server's own area generation, never to an engine.
  const auto streamed = session(id_, "stream-viewport", R"({"minX":0,"minZ":0,"maxX":0,"maxZ":0})");
  EXPECT_EQ(streamed.body.find("Dispatched chunk generation"), std::string::npos) << streamed.body;
  EXPECT_EQ(sessions_->size(), 0U);
  EXPECT_FALSE(state_.engines->running(id_));
}

// Every route that would start a headless engine answers the one sentence at
// once, under the Docker driver, and nothing runs the server folder's jar.
TEST_F(DockerDriverRoutesTest, EveryEngineRouteIsRefusedAndNothingRunsOnTheHost) {
  // The server is put in place so that a run would leave recorded arguments behind; without it the
  // empty record below would say little.
  place_engine_server();
  const auto server = instance_dir(id_) / "server";
  const std::string before = read_file(server / "server.properties");
  constexpr std::string_view kRefusal =
      "World generation needs a headless server, which runs only with the native execution driver; under the "
      "Docker driver the map shows the terrain the server has already generated.";
  const BodyCase cases[] = {
      {"world-map/session/ensure", R"({"seed":"42"})", 409, kRefusal},
      {"world-map/session/stream-viewport", R"({"minX":0,"minZ":0,"maxX":15,"maxZ":15})", 409, kRefusal},
      {"preview-seed", R"({"seed":"42"})", 409, kRefusal},
      {"pregenerate", R"({"seed":"42"})", 409, kRefusal},
  };
  expect_replies(id_, cases);
  // A job still on the workers could run the jar after the checks, so the pool is shut down first.
  // TearDown shuts it down again, so shutdown has to bear a second call.
  state_.engine_workers->shutdown();
  EXPECT_TRUE(recorded_args(server).empty());
  EXPECT_EQ(read_file(server / "server.properties"), before);
  EXPECT_FALSE(std::filesystem::exists(instance_dir(id_) / ".cache"));
  EXPECT_EQ(sessions_->size(), 0U);
  EXPECT_FALSE(state_.engines->running(id_));
}

}  // namespace
}  // namespace dravik::tests
