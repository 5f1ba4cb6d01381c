/*
 * Runs the one-shot preview worker against a fake game server and checks what it sends, reports
 * and renders. The first tests need no process: they pin the forceload commands, the chunk
 * arithmetic and the recognition of console lines. In the fixture tests prepare writes the server
 * folder, run claims an engine slot and blocks until the worker is done, and the checks then read
 * the input the fake recorded, the progress values and the captured log. Timings have to be
 * changed before run, since the worker is handed services_ there.
 */
#include "server/services/preview/preview_worker.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "core/world/surface_extraction.hpp"
#include "tests/fixtures/fake_server_control.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/log_capture.hpp"
#include "tests/server/process/process_fixture.hpp"
#include "tests/server/services/preview/generation_test_support.hpp"

namespace dravik::server::services::preview {
namespace {

using namespace std::chrono_literals;

// The pid the worker logged for its engine.
std::optional<int> logged_pid(const std::string& log) {
  std::smatch match;
  static const std::regex kPid(R"(\(PID: (\d+)\))");
  if (!std::regex_search(log, match, kPid)) return std::nullopt;
  return std::stoi(match[1]);
}

// A square is at most 16 by 16 chunks and starts at the area's own edge. For centre 100 and radius
// 200 the blocks run from -100 to 300: block -100 lies in chunk -7, sixteen chunks end with chunk
// 8 at block 143, and the next square starts at 144. X advances first, then Z.
TEST(ForceloadSquares, CoverTheAreaInSquaresTheGameAccepts) {
  struct Case {
    std::int64_t x, z, r;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {0, 0, 100, {"forceload add -100 -100 100 100\n"}},
      {100, 100, 200,
       {"forceload add -100 -100 143 143\n", "forceload add 144 -100 300 143\n", "forceload add -100 144 143 300\n",
        "forceload add 144 144 300 300\n"}},
      // One chunk past a square's edge is a square of its own.
      {128, 0, 128,
       {"forceload add 0 -128 255 127\n", "forceload add 256 -128 256 127\n", "forceload add 0 128 255 128\n",
        "forceload add 256 128 256 128\n"}},
      // A negative radius covers the same square.
      {0, 0, -8, {"forceload add -8 -8 8 8\n"}},
      // Past 32 bits nothing wraps.
      {2'147'483'600, 0, 100, {"forceload add 2147483500 -100 2147483700 100\n"}},
  };
  for (const auto& [x, z, r, expected] : cases) {
    EXPECT_EQ(forceload_commands(x, z, r), expected) << x << " " << z << " " << r;
  }
  // The default radius: 65 x 65 chunks, 25 squares of at most 256 chunks.
  const auto squares = forceload_commands(0, 0, 512);
  EXPECT_EQ(squares.size(), 25U);
}

TEST(ForceloadSquares, AreaChunkCountMatchesTheSquares) {
  EXPECT_EQ(area_chunk_count(area("", 100, 0, 0)), 196U);  // chunks -7..6
  EXPECT_EQ(area_chunk_count(area("", 48, 48, 48)), 49U);
  EXPECT_EQ(area_chunk_count(area("", 1, 15, 0)), 4U);  // chunks 0..1 by -1..0
  // The division rounds down, not toward zero as the C++ operator does: -17 / 16 would be -1, but
  // block -17 lies in chunk -2.
  EXPECT_EQ(chunk_of(-1), -1);
  EXPECT_EQ(chunk_of(-16), -1);
  EXPECT_EQ(chunk_of(-17), -2);
  EXPECT_EQ(chunk_of(15), 0);
}

TEST(EngineConsoleTexts, ReadinessAndForceloadAnswers) {
  EXPECT_EQ(kGameruleBlock.size(), 210U);
  // The three lines forceload remove all, save-all flush and stop, each with its newline: 21 + 15
  // + 5 bytes.
  EXPECT_EQ(kStopSequence.size(), 41U);
  struct Case {
    std::string line;
    bool ready;
    bool answer;
  };
  // A refusal counts as an answer just as a success does, and no line here is both a readiness
  // line and an answer. A single word is not enough: "Marked the spot" is neither.
  const std::vector<Case> cases{
      {"[12:00:00] [Server thread/INFO]: Done (12.345s)! For help, type \"help\"", true, false},
      {"[Server thread/INFO]: Done! ok", true, false},
      {"Done in 3s", true, false},
      {"Marked chunk [0, 0] in minecraft:overworld to be force loaded", false, true},
      {"Marked 256 chunks in minecraft:overworld from [0, 0] to [15, 15] to be force loaded", false, true},
      {"No chunks were marked for force loading", false, true},
      {"Chunks are now forced", false, true},
      {"Too many chunks in the specified area (maximum 256, specified 289)", false, true},
      {"Unknown or incomplete command: forceload add<--[HERE]", false, true},
      {"Marked the spot", false, false},
      {"Preparing spawn area: 12%", false, false},
      {"Saving chunks for level 'ServerLevel[world]'/minecraft:overworld", false, false},
  };
  for (const auto& [line, ready, answer] : cases) {
    EXPECT_EQ(is_readiness_line(line), ready) << line;
    EXPECT_EQ(is_forceload_answer(line), answer) << line;
  }
}

// A server folder with the fake game server as the engine.
class PreviewWorkerTest : public ::testing::Test {
 protected:
  PreviewWorkerTest() {
    services_.installer = installer_;
    services_.engines = table_;
    services_.timings.run_deadline = 30s;
    services_.timings.exit_wait = 5s;
    services_.timings.idle_tick = 20ms;
  }

  // The edit runs after the defaults are set, so a test can override them too; an empty function
  // is skipped.
  void prepare(const std::function<void(tests::fake_server::Modes&)>& edit = {}) {
    tests::FakeServerSetup setup;
    setup.port = tests::pick_free_port();
    setup.modes.region_source = kFixtureRegions.string();
    setup.modes.no_listen = true;
    if (edit) edit(setup.modes);
    tests::prepare_fake_server(root(), setup);
  }

  std::filesystem::path root() const { return dir_ / "server"; }

  // The slot is a local, so it goes back to the table when this returns, which is why a test can
  // check right after run that the engine is no longer listed.
  WorkerOutcome run(const WorldPreviewRequest& request) {
    auto slot = table_->claim("test");
    EXPECT_TRUE(slot.has_value());
    return run_preview_worker(services_, *slot, root(), root(), "1.21.1", std::nullopt, request,
                              progress_.callback());
  }

  tests::TempDir dir_;
  std::shared_ptr<tests::FakeInstaller> installer_ = std::make_shared<tests::FakeInstaller>();
  std::shared_ptr<EngineTable> table_ = EngineTable::create(2);
  PreviewServices services_;
  ProgressLog progress_;
};

TEST_F(PreviewWorkerTest, DrivesTheEngineAndRendersWhatItSaved) {
  prepare();
  tests::LogCapture log;
  const WorldPreviewRequest request = area("12345", 200, 100, 100);
  auto outcome = run(request);

  EXPECT_EQ(joined_input(root()), std::string(kGameruleBlock) + "forceload add -100 -100 143 143\n" +
                                      "forceload add 144 -100 300 143\n" + "forceload add -100 144 143 300\n" +
                                      "forceload add 144 144 300 300\n" + std::string(kStopSequence));
  EXPECT_EQ(progress_.names(),
            (std::vector<std::string>{"Forceloading", "Forceloading", "Rendering", "Ready"}));
  const auto values = progress_.values();
  ASSERT_EQ(values.size(), 4U);
  EXPECT_EQ(std::get<Forceloading>(values[0]).percent, 40);
  // 200 / 16 = 12.5, cut to 12 chunks.
  EXPECT_EQ(std::get<Forceloading>(values[0]).message, "Forceloading terrain area (+/- 12 chunks)...");
  EXPECT_EQ(std::get<Forceloading>(values[1]).percent, 90);
  EXPECT_EQ(std::get<Forceloading>(values[1]).message, "Flushing chunk data to disk...");
  EXPECT_EQ(std::get<Ready>(values[3]).result, outcome.result);

  // The expected image is made straight from the fixture regions, with the same centre, radius and
  // seed; the worker has to reach it through the files the fake engine saved.
  auto expected_surfaces = core::world::extract_region_surfaces(kFixtureRegions, 100, 100, 200);
  // Without any parsed chunk the comparisons below could agree on two empty results.
  ASSERT_GT(expected_surfaces.chunks_parsed, 0U);
  auto expected = core::world::render_preview_image(expected_surfaces, "12345", 100, 100, 1.0F, 200);
  EXPECT_EQ(outcome.chunks, expected_surfaces.chunks_parsed);
  EXPECT_EQ(outcome.result.image_data_url, expected.image_data_url);
  EXPECT_EQ(outcome.result.biomes_found, expected.biomes_found);
  EXPECT_EQ(outcome.result.seed, "12345");
  EXPECT_TRUE(outcome.trouble.empty()) << outcome.trouble;

  const std::string lines = log.lines();
  EXPECT_NE(lines.find("[WorldGen] Headless server booted successfully! Sending gamerules and forceload add -100 "
                       "-100 300 300"),
            std::string::npos);
  EXPECT_NE(lines.find("[preview worker stdout] "), std::string::npos);
  EXPECT_NE(lines.find("[WorldGen] Forceload chunks confirmed! Flushing world chunks to disk and stopping worker..."),
            std::string::npos);
  EXPECT_NE(lines.find("[WorldGen] Headless preview worker finished. Extracting region surfaces from "),
            std::string::npos);
  EXPECT_FALSE(table_->running("test"));
}

TEST_F(PreviewWorkerTest, BadBytesAndErrorOutputDoNotEndTheRun) {
  prepare([](tests::fake_server::Modes& modes) {
    modes.invalid_utf8 = true;
    modes.stderr_lines = {"engine warning on stderr"};
  });
  tests::LogCapture log;
  auto outcome = run(area("1", 40, 40, 40));
  // Blocks 0 to 80 on both axes are chunks 0 to 5, which fit one square.
  EXPECT_EQ(joined_input(root()),
            std::string(kGameruleBlock) + "forceload add 0 0 80 80\n" + std::string(kStopSequence));
  EXPECT_GT(outcome.chunks, 0U);
  EXPECT_NE(log.lines().find("[preview worker stderr] engine warning on stderr"), std::string::npos);
  // EF BF BD is U+FFFD in UTF-8, the replacement for bytes that are not valid UTF-8.
  EXPECT_NE(log.lines().find("Invalid UTF-8 follows: \xEF\xBF\xBD"), std::string::npos);
}

TEST_F(PreviewWorkerTest, AnEngineThatNeverStartsIsKilledAfterTheDeadline) {
  prepare([](tests::fake_server::Modes& modes) {
    // Ten minutes of booting against a 300 ms deadline; with SIGTERM ignored, only a forced kill
    // after exit_wait ends the process.
    modes.slow_start_ms = 600'000;
    modes.ignore_sigterm = true;
  });
  services_.timings.run_deadline = 300ms;
  services_.timings.exit_wait = 100ms;
  tests::LogCapture log;
  auto outcome = run(area("1", 40, 40, 40));
  EXPECT_EQ(outcome.chunks, 0U);
  EXPECT_NE(outcome.trouble.find("did not report that it had started"), std::string::npos) << outcome.trouble;
  EXPECT_TRUE(tests::recorded_stdin(root()).empty());
  // Rendering is still reported, but no Forceloading, as the engine did not become ready, and no
  // Ready.
  EXPECT_EQ(progress_.names(), std::vector<std::string>{"Rendering"});
  auto pid = logged_pid(log.lines());
  ASSERT_TRUE(pid.has_value());
  // Signal 0 sends nothing and only looks the pid up. A process that has died but was not waited
  // for still counts as existing, so an error here shows that both steps were done.
  EXPECT_NE(::kill(*pid, 0), 0);  // killed and reaped
}

TEST_F(PreviewWorkerTest, KillAllEndsARunningEnginePromptly) {
  prepare([](tests::fake_server::Modes& modes) {
    modes.slow_start_ms = 600'000;
    modes.ignore_sigterm = true;
  });
  // Far beyond the 30 s wait below, so that only kill_all can end the run in time.
  services_.timings.run_deadline = 600s;
  auto slot = table_->claim("test");
  ASSERT_TRUE(slot.has_value());
  // Capturing by reference works because the future of std::async blocks in its destructor until
  // the task is done, and slot is declared before it.
  auto running = std::async(std::launch::async, [&] {
    return run_preview_worker(services_, *slot, root(), root(), "1.21.1", std::nullopt,
                              area("1", 40, 0, 0), progress_.callback());
  });
  // Recorded arguments prove that the process is up; an earlier kill_all would not test a running
  // engine.
  ASSERT_TRUE(tests::eventually([&] { return !tests::recorded_args(root()).empty(); }));
  table_->kill_all();
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  auto outcome = running.get();
  EXPECT_EQ(outcome.chunks, 0U);
  EXPECT_NE(outcome.trouble.find("cancelled"), std::string::npos) << outcome.trouble;
}

TEST_F(PreviewWorkerTest, WithoutServerSoftwareNothingStarts) {
  tests::FakeServerSetup setup;
  setup.write_jar = false;
  tests::prepare_fake_server(root(), setup);
  auto outcome = run(area("1", 40, 0, 0));
  EXPECT_EQ(outcome.chunks, 0U);
  EXPECT_FALSE(outcome.trouble.empty());
  EXPECT_TRUE(tests::recorded_args(root()).empty());
  // Not even Rendering is reported, unlike for an engine that was started and then failed.
  EXPECT_TRUE(progress_.names().empty());
}

}  // namespace
}  // namespace dravik::server::services::preview
