/*
 * Runs generate_preview end to end against a fake game server that saves a real region as its
 * generated world. Tests fill the server folder with prepare, claim the instance's engine slot,
 * run the generation and then look at the traces: recorded console input and arguments,
 * server.properties, progress values, install count and the registry's operation. Those traces
 * tell apart an engine in the server folder, an engine in the seed's cache folder, a render
 * without an engine and a refusal. The fixture shares its registry, installer and engine table
 * with the services, so a test can interfere with a run from outside.
 */
#include "server/services/preview/preview_generation.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/world/surface_extraction.hpp"
#include "server/instance/instance_lifecycle.hpp"
#include "server/services/preview/preview_worker.hpp"
#include "tests/fixtures/fake_server_control.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/instance/registry_fixture.hpp"
#include "tests/server/process/process_fixture.hpp"
#include "tests/server/services/preview/generation_test_support.hpp"

namespace dravik::server::services::preview {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kId = "abc";

// One instance "abc" whose server folder runs the fake game server, whose
// "generated" world is the 1.21.1 fixture region (chunks 0..14 both ways).
class PreviewGenerationTest : public ::testing::Test {
 protected:
  // Builds the services around one registry, one installer and one engine table that the tests
  // also hold. The record is written before the registry is opened, and a failed open is fatal, so
  // the test body is then skipped.
  void SetUp() override {
    fixture_.write_record(std::string(kId), R"({"id": "abc", "name": "Preview", "minecraftVersion": "1.21.1",
                                                "internalMcPort": 25571, "externalMcPort": 25572})");
    registry_ = fixture_.open();
    ASSERT_TRUE(registry_);
    services_.instances = registry_;
    services_.installer = installer_;
    services_.properties_locks = std::make_shared<process::PropertiesLocks>();
    services_.engines = table_;
    services_.installers_cache_dir = fixture_.dir() / "cache";
    // A loose limit for runs that are meant to succeed; the test of an engine that does not start
    // shortens it before generating.
    services_.timings.run_deadline = 60s;
    services_.timings.idle_tick = 20ms;
  }

  std::filesystem::path instance_dir() const { return fixture_.instances() / std::string(kId); }
  std::filesystem::path root() const { return instance_dir() / "server"; }

  tests::fake_server::Modes modes() const {
    tests::fake_server::Modes modes;
    modes.region_source = kFixtureRegions.string();
    modes.no_listen = true;
    return modes;
  }

  // An engine that never reports its start and shrugs off SIGTERM.
  tests::fake_server::Modes stuck_modes() const {
    auto stuck = modes();
    // 600,000 ms is ten minutes, far past the 60 s run deadline, so no test sees this engine
    // start.
    stuck.slow_start_ms = 600'000;
    stuck.ignore_sigterm = true;
    return stuck;
  }

  // Fills the server folder; call it before generating. The port matches the record's
  // internalMcPort, and the difficulty line gives the later comparisons of server.properties a
  // setting that must survive the run.
  void prepare(const tests::fake_server::Modes& modes) {
    tests::FakeServerSetup setup;
    setup.port = 25571;
    setup.modes = modes;
    setup.extra_properties = {{"difficulty", "hard"}};
    tests::prepare_fake_server(root(), setup);
  }

  // Claims the slot for this one call and frees it on return, so a test can generate several times
  // in a row. A refused claim fails the test and comes back as an error, so the empty slot is not
  // dereferenced. Tests that act during a run claim the slot themselves instead.
  std::expected<core::world::WorldPreviewResult, GenerationError> generate(const WorldPreviewRequest& request) {
    auto slot = table_->claim(kId);
    EXPECT_TRUE(slot.has_value());
    if (!slot) return std::unexpected(GenerationError{GenerationError::Kind::unavailable, "no slot"});
    return generate_preview(services_, *slot, std::string(kId), request, progress_.callback());
  }

  tests::RegistryFixture fixture_;
  std::shared_ptr<instance::InstanceManager> registry_;
  std::shared_ptr<tests::FakeInstaller> installer_ = std::make_shared<tests::FakeInstaller>();
  // Two host places, so while one run is going a second claim of "abc" can only be refused for the
  // instance, not for a full host.
  std::shared_ptr<EngineTable> table_ = EngineTable::create(2);
  PreviewServices services_;
  // Keeps growing over several generate calls in one test, so later checks look at the end of the
  // log.
  ProgressLog progress_;
};

TEST_F(PreviewGenerationTest, CleanInstanceGeneratesInItsFolderAndKeepsItsSettings) {
  prepare(modes());
  const std::string before = tests::read_file(root() / "server.properties");
  // Centre 100 and radius 200 give blocks -100 to 300 on both axes. The first square, -100 to 143,
  // spans chunks -7 to 8, which is 16 by 16 or 256 chunks, the most one forceload command takes.
  // The remainder, 144 to 300, makes the other three squares.
  auto result = generate(area("12345", 200, 100, 100));
  ASSERT_TRUE(result.has_value()) << result.error().message;

  // The engine got the gamerules, each square once confirmed, then the stop.
  EXPECT_EQ(joined_input(root()), std::string(kGameruleBlock) + "forceload add -100 -100 143 143\n" +
                                      "forceload add 144 -100 300 143\n" + "forceload add -100 144 143 300\n" +
                                      "forceload add 144 144 300 300\n" + std::string(kStopSequence));
  // Four squares were sent but only two Forceloading values are expected, so progress does not
  // come once per square.
  EXPECT_EQ(progress_.names(), (std::vector<std::string>{"StartingWorker", "Forceloading", "Forceloading",
                                                         "Rendering", "Ready"}));
  // The render is the render of the regions the engine saved.
  auto surfaces = core::world::extract_region_surfaces(kFixtureRegions, 100, 100, 200);
  // Built directly from the fixture with the same centre, radius and seed, so equal data URLs mean
  // equal images and not just a successful render.
  auto expected = core::world::render_preview_image(surfaces, "12345", 100, 100, 1.0F, 200);
  EXPECT_EQ(result->image_data_url, expected.image_data_url);
  EXPECT_EQ(result->seed, "12345");
  EXPECT_TRUE(std::filesystem::exists(root() / "world" / "region" / "r.0.0.mca"));
  // The live settings are the instance's own again, with only the asked seed.
  EXPECT_EQ(tests::read_file(root() / "server.properties"), before + "level-seed=12345\n");
  EXPECT_EQ(installer_->installs(), 1);
}

TEST_F(PreviewGenerationTest, WhileTheEngineRunsTheInstanceIsHeld) {
  auto slow = modes();
  // Two seconds of start-up keep the engine busy while the refusals below are tried.
  slow.slow_start_ms = 2000;
  prepare(slow);
  auto lifecycle = std::make_shared<instance::InstanceLifecycle>(registry_, tests::fast_services(installer_));
  // Declared before the future because the task uses the slot by reference: a future from
  // std::async waits for its task when destroyed, so the slot outlives the run even if an
  // assertion returns early.
  auto slot = table_->claim(kId);
  ASSERT_TRUE(slot.has_value());
  auto running = std::async(std::launch::async, [&] {
    return generate_preview(services_, *slot, std::string(kId), area("7", 40, 40, 40), progress_.callback());
  });
  // Recorded arguments show that the engine process has started; checking the refusals earlier
  // would race with the launch.
  ASSERT_TRUE(tests::eventually([&] { return !tests::recorded_args(root()).empty(); }));

  // A second generation of the instance, a start and a backup are refused.
  auto second = table_->claim(kId);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), EngineRefusal::instance_busy);
  auto started = lifecycle->start_instance(std::string(kId));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind, core::model::InstanceError::Kind::Conflict);
  EXPECT_EQ(started.error().message, "Instance 'Preview' is busy: world generation in progress");
  auto backup = registry_->mark_operation(kId, instance::OperationKind::backup);
  ASSERT_FALSE(backup.has_value());
  EXPECT_EQ(backup.error().kind, core::model::InstanceError::Kind::Conflict);

  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  auto result = running.get();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // The claim in the engine table and the operation in the registry are separate holds; after this
  // both must be gone before a backup can be marked.
  slot->release();
  EXPECT_FALSE(registry_->operation(kId).has_value());
  EXPECT_TRUE(registry_->mark_operation(kId, instance::OperationKind::backup).has_value());
}

TEST_F(PreviewGenerationTest, RefusedWhileTheInstanceRuns) {
  prepare(modes());
  fixture_.register_running(*registry_, std::string(kId));
  auto result = generate(area("7", 40, 40, 40));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, GenerationError::Kind::conflict);
  EXPECT_NE(result.error().message.find("is running"), std::string::npos);
  // No recorded arguments means the refusal came before an engine was launched.
  EXPECT_TRUE(tests::recorded_args(root()).empty());
  registry_->unregister_process(kId);
}

TEST_F(PreviewGenerationTest, SeedCacheServesOnlyAWholeArea) {
  prepare(modes());
  // A live world (far from the area) of another seed: the engine runs in the seed's cache.
  std::filesystem::create_directories(root() / "world" / "region");
  // Region 5,5 spans blocks 2560 to 3071 while the area is 0 to 96, so a live world exists but
  // holds nothing of the area.
  std::filesystem::copy_file(kFixtureRegions / "r.0.0.mca", root() / "world" / "region" / "r.5.5.mca");
  const std::string before = tests::read_file(root() / "server.properties");
  // Must match the folder generation picks for seed 777, or the engine would not find the fake
  // server's modes placed here.
  const auto cache = instance_dir() / ".cache" / "world-seeds" / "s-777";
  std::filesystem::create_directories(cache);
  {
    tests::FakeServerSetup setup;
    setup.modes = modes();
    setup.write_jar = false;
    setup.write_eula = false;
    tests::prepare_fake_server(cache, setup);
    // Together with the two false flags, this leaves the cache folder without a jar, an EULA or
    // settings, so the first run meets a folder not yet set up as a server.
    std::filesystem::remove(cache / "server.properties");
  }

  auto first = generate(area("777", 48, 48, 48));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const std::string engine_input = std::string(kGameruleBlock) + "forceload add 0 0 96 96\n" +
                                   std::string(kStopSequence);
  EXPECT_EQ(joined_input(cache), engine_input);
  EXPECT_TRUE(std::filesystem::exists(cache / "world" / "region" / "r.0.0.mca"));
  // The engine ran in the cache, so the live settings do not even gain a level-seed line.
  EXPECT_EQ(tests::read_file(root() / "server.properties"), before);

  // The same area again: every chunk is cached, no engine.
  auto second = generate(area("777", 48, 48, 48));
  ASSERT_TRUE(second.has_value()) << second.error().message;
  // The recorded input adds up over runs, so an unchanged text proves that no second engine read
  // anything.
  EXPECT_EQ(joined_input(cache), engine_input);
  EXPECT_EQ(second->image_data_url, first->image_data_url);
  const auto texts = progress_.texts();
  ASSERT_GE(texts.size(), 2U);
  // Blocks 0 to 96 touch chunks 0 to 6 on each axis, and 7 by 7 gives the 49. The entry before the
  // last is taken because the log also holds the first run.
  EXPECT_EQ(texts[texts.size() - 2], R"(Rendering { message: "Loaded 49 cached chunks for seed '777'. Rendering map..." })");

  // An area reaching past the cached chunks runs the engine again.
  auto third = generate(area("777", 64, 200, 200));
  ASSERT_TRUE(third.has_value()) << third.error().message;
  EXPECT_EQ(joined_input(cache), engine_input + std::string(kGameruleBlock) + "forceload add 136 136 264 264\n" +
                                     std::string(kStopSequence));
}

TEST_F(PreviewGenerationTest, AnEngineThatNeverStartsIsKilledAndTheSettingsComeBack) {
  prepare(stuck_modes());
  const std::string before = tests::read_file(root() / "server.properties");
  services_.timings.run_deadline = 500ms;
  // This engine ignores SIGTERM, so a long wait for a polite exit would only slow the test.
  services_.timings.exit_wait = 100ms;
  auto result = generate(area("", 40, 40, 40));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, GenerationError::Kind::failed);
  EXPECT_NE(result.error().message.find("did not report that it had started"), std::string::npos)
      << result.error().message;
  EXPECT_EQ(progress_.names().back(), "Failed");
  // No seed was asked and none is known: the settings are byte for byte the old ones.
  EXPECT_EQ(tests::read_file(root() / "server.properties"), before);
  // A failed run must clear its operation too, or the instance would stay busy.
  EXPECT_FALSE(registry_->operation(kId).has_value());
}

TEST_F(PreviewGenerationTest, KillAllEndsTheGenerationAndRestoresTheSettings) {
  prepare(stuck_modes());
  const std::string before = tests::read_file(root() / "server.properties");
  auto slot = table_->claim(kId);
  ASSERT_TRUE(slot.has_value());
  auto running = std::async(std::launch::async, [&] {
    return generate_preview(services_, *slot, std::string(kId), area("99", 40, 40, 40), progress_.callback());
  });
  ASSERT_TRUE(tests::eventually([&] { return !tests::recorded_args(root()).empty(); }));
  table_->kill_all();
  // Half the 60 s run deadline, so a result in time shows that kill_all ended the run and not the
  // deadline.
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  auto result = running.get();
  ASSERT_FALSE(result.has_value());
  // A cancelled run is told apart from an engine that failed by itself, which the test above
  // expects as failed.
  EXPECT_EQ(result.error().kind, GenerationError::Kind::unavailable);
  EXPECT_NE(result.error().message.find("cancelled"), std::string::npos) << result.error().message;
  // The asked seed stays in the settings even though the run was cancelled; the other lines are as
  // before.
  EXPECT_EQ(tests::read_file(root() / "server.properties"), before + "level-seed=99\n");
}

TEST_F(PreviewGenerationTest, LiveWorldRendersWithoutAnEngine) {
  prepare(modes());
  std::filesystem::create_directories(root() / "world" / "region");
  std::filesystem::copy_file(kFixtureRegions / "r.0.0.mca", root() / "world" / "region" / "r.0.0.mca");
  // With no seed asked, the live world serves as it is. Blocks 0 to 96 lie inside the copied
  // region's chunks 0 to 14, so nothing is left to generate.
  auto result = generate(area("", 48, 48, 48));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_TRUE(tests::recorded_args(root()).empty());
  EXPECT_EQ(progress_.names(), (std::vector<std::string>{"Rendering", "Ready"}));
  EXPECT_EQ(installer_->installs(), 0);
}

// Under the Docker driver the server folder is the container's: no engine
// runs its jar on the host. Each way to an engine is refused with the same
// sentence before anything is installed, copied, written or started, while
// terrain already on disk still renders.
TEST_F(PreviewGenerationTest, UnderTheDockerDriverNoEngineStartsAndNothingIsTouched) {
  services_.execution_driver = config::ExecutionDriverKind::docker;
  prepare(modes());
  // Read once before the loop, so each case is compared with the untouched files and a change made
  // by an earlier case would still show.
  const std::string properties = tests::read_file(root() / "server.properties");
  const std::string eula = tests::read_file(root() / "eula.txt");
  const auto world = root() / "world" / "region";
  struct Case {
    std::string_view name;
    bool live_world;  // a live world far from the area: the engine would run in the seed's cache
    bool running;
  };
  // The last case is also registered as running but expects the driver's sentence, which pins the
  // order: the driver is checked before the running state.
  const Case cases[] = {{"world-less", false, false}, {"other seed", true, false}, {"running", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.live_world) {
      std::filesystem::create_directories(world);
      // The world from the second case is still there in the third, so the copy has to be allowed
      // to overwrite.
      std::filesystem::copy_file(kFixtureRegions / "r.0.0.mca", world / "r.5.5.mca",
                                 std::filesystem::copy_options::overwrite_existing);
    }
    if (c.running) fixture_.register_running(*registry_, std::string(kId));
    auto result = generate(area("777", 48, 48, 48));
    // Undone before the assertions, so a failing case does not leave the process registered.
    if (c.running) registry_->unregister_process(kId);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, GenerationError::Kind::conflict);
    EXPECT_EQ(result.error().message,
              "World generation needs a headless server, which runs only with the native execution driver; under "
              "the Docker driver the map shows the terrain the server has already generated.");
    EXPECT_TRUE(tests::recorded_args(root()).empty());
    EXPECT_EQ(installer_->installs(), 0);
    EXPECT_FALSE(std::filesystem::exists(instance_dir() / ".cache"));
    EXPECT_EQ(tests::read_file(root() / "server.properties"), properties);
    EXPECT_EQ(tests::read_file(root() / "eula.txt"), eula);
    EXPECT_FALSE(registry_->operation(kId).has_value());
  }
  // These refusals report no progress at all, not even the Failed value that ends a run whose
  // engine did not start.
  EXPECT_TRUE(progress_.values().empty());

  // Adds the region that covers the area. Its folder exists because the cases with a live world
  // created it.
  std::filesystem::copy_file(kFixtureRegions / "r.0.0.mca", world / "r.0.0.mca");
  auto live = generate(area("", 48, 48, 48));
  ASSERT_TRUE(live.has_value()) << live.error().message;
  EXPECT_TRUE(tests::recorded_args(root()).empty());
}

}  // namespace
}  // namespace dravik::server::services::preview
