/*
 * Posts to the preview-seed and pregenerate routes and checks the order of their gates: the body,
 * the instance id, and then a free place among the running generations. World generation is not
 * set up in this application, so a request that passes the gates ends in a known failure, which
 * the tests read from the reply or the log. The engines object in the shared state keeps the
 * places, and after a refusal or failure the tests ask it whether the instance is still marked as
 * running.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "tests/server/log_capture.hpp"
#include "tests/server/web/controllers/world/world_app_fixture.hpp"

namespace dravik::tests {
namespace {

using server::services::preview::EngineSlot;

class GenerationRoutesTest : public WorldAppFixture {
 protected:
  void SetUp() override {
    start_world_app();
    if (HasFatalFailure()) return;
    id_ = create_instance("Previewed");
  }

  std::string id_;
};

// The 422 texts stop before the tail that gives line and column. A duplicate is reported under the
// field's main name whichever alias was sent, and equal values do not excuse it: radiusChunks
// after radius_blocks fails although both are 5. The final check shows that a refused body leaves
// no place taken.
TEST_F(GenerationRoutesTest, BodiesAreReadBeforeAnyGeneration) {
  const BodyCase cases[] = {
      {"preview-seed", R"({"radius_blocks":-1})", 400, "The preview radius must not be negative."},
      {"preview-seed", R"({"seed":"a\nb"})", 400, "Property values must not contain line breaks."},
      {"preview-seed", R"({"seed":"a\r"})", 400, "Property values must not contain line breaks."},
      {"preview-seed", R"({"radius_blocks":5,"radiusChunks":5})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `radius_blocks`", true},
      {"preview-seed", R"({"seed":42})", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: integer `42`, expected a string", true},
      {"preview-seed", R"({"zoom":null})", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: null, expected f32", true},
      {"pregenerate", R"({"seed":"x\ny"})", 400, "Property values must not contain line breaks."},
      {"pregenerate", R"({"centerX":1,"centerX":1})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `centerX`", true},
      {"pregenerate", R"({"radiusBlocks":"1"})", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: string", true},
  };
  expect_replies(id_, cases);
  EXPECT_FALSE(state_.engines->running(id_));
}

// The body is valid, so the id alone decides the outcome. The percent-encoded ids decode to a
// parent path, an absolute path and a single dot, and they must get the same 404 as an unknown id.
TEST_F(GenerationRoutesTest, UnknownAndHostileIdsAreNotFound) {
  for (const std::string route : {"preview-seed", "pregenerate"}) {
    for (const std::string& id : std::vector<std::string>{"0000beef", "..%2Fx", "%2Fabs", "%2E", "default", std::string(300, 'a')}) {
      const auto reply = post(id, route, "{}");
      EXPECT_EQ(reply.status, 404) << route << " " << id;
      EXPECT_TRUE(reply.body.starts_with("Instance not found: ")) << reply.body;
    }
  }
  EXPECT_EQ(post("0000beef", "pregenerate", "{}").body, "Instance not found: 0000beef");
  EXPECT_FALSE(state_.engines->running("0000beef"));
}

TEST_F(GenerationRoutesTest, OneGenerationPerInstanceAndTwoOnTheHost) {
  // The claim stands in for a generation in progress and holds its place for as long as the
  // variable keeps it. A second request for the same instance gets 409, while a different instance
  // gets 503 once two places are held.
  auto held = state_.engines->claim(id_);
  ASSERT_TRUE(held.has_value());
  for (const std::string route : {"preview-seed", "pregenerate"}) {
    const auto busy = post(id_, route, "{}");
    EXPECT_EQ(busy.status, 409) << route << ": " << busy.body;
  }

  const std::string other = create_instance("Other");
  const std::string third = create_instance("Third");
  auto second = state_.engines->claim(other);
  ASSERT_TRUE(second.has_value());
  for (const std::string route : {"preview-seed", "pregenerate"}) {
    const auto full = post(third, route, "{}");
    EXPECT_EQ(full.status, 503) << route << ": " << full.body;
  }
  EXPECT_FALSE(state_.engines->running(third));

  // A freed place is taken again.
  held = std::unexpected(server::services::preview::EngineRefusal::instance_busy);
  // Overwriting the claim with an error destroys it, which gives the place back. The other claim
  // is still alive, so the third instance takes the one place that is free.
  EXPECT_FALSE(state_.engines->running(id_));
  EXPECT_TRUE(state_.engines->claim(third).has_value());
}

TEST_F(GenerationRoutesTest, OutcomesOfTheGeneration) {
  LogCapture logs;
  // The log shows the values after bounding: centerX -40000000 becomes -29999984, the centre's z
  // defaults to 0, and radiusChunks 24 is used as 24 blocks without multiplying.
  const auto failed = post(id_, "preview-seed", R"({"seed":"abc","radiusChunks":24,"centerX":-40000000})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "World generation is not set up.");
  EXPECT_FALSE(state_.engines->running(id_));
  const std::string lines = logs.lines();
  EXPECT_NE(lines.find(fmt::format("[WorldGen HTTP] POST /api/instances/{}/preview-seed (seed: 'abc', center: "
                                   "(-29999984, 0), radius: 24b)",
                                   id_)),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find(fmt::format("[WorldGen HTTP] preview generation failed for {}: World generation is not set up.",
                                   id_)),
            std::string::npos)
      << lines;

  // A pregeneration answers before it runs, and holds the instance's place while it does.
  const auto started = post(id_, "pregenerate", R"({"radiusBlocks":-5,"centerX":7,"center_z":9})");
  EXPECT_EQ(started.status, 200);
  // A radius of -5 falls back to 512, and center_z is ignored because this route reads camel case
  // names, so centerZ stays 0. The first raw literal ends after the 512 and its space; the bracket
  // that closes the message is in the second.
  EXPECT_EQ(started.body, R"({"centerX":7,"centerZ":0,"message":"Pre-generation started in background (radius: 512 )"
                          R"(blocks).","ok":true,"radiusBlocks":512,"status":"started"})");
  // The job fails on a worker at some later moment, so the log is polled in real time. The
  // deadline keeps a lost job from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (logs.lines().find("[pregeneration] Failed: World generation is not set up.") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(logs.lines().find("[pregeneration] Failed: World generation is not set up."), std::string::npos)
      << logs.lines();
  // The log line alone does not prove that the job has let go of its place, so the workers are
  // shut down before the engines are asked.
  state_.engine_workers->shutdown();
  EXPECT_FALSE(state_.engines->running(id_));
}

}  // namespace
}  // namespace dravik::tests
