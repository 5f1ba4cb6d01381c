// The idle-shutdown pass against the fake game server, on the registry's
// manual clock.
#include "server/services/backups/idle_shutdown_watcher.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "server/instance/instance_lifecycle.hpp"
#include "tests/fixtures/text_checks.hpp"
#include "tests/server/instance/registry_fixture.hpp"
#include "tests/server/log_capture.hpp"
#include "tests/server/process/process_fixture.hpp"

namespace dravik::server::services {
namespace {

using namespace std::chrono_literals;
using tests::eventually;

constexpr std::string_view kStopLog =
    "INFO dravik_server::services::idle_shutdown: Instance '{}' had no players for {} minutes — shutting down (idle)";
constexpr std::string_view kStopLine = "[wrapper] No players for {} minutes — shutting down (idle)";

class IdleShutdownWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [id, name] : {std::pair{"a1", "One"}, std::pair{"b2", "Two"}}) {
      ports_[id] = tests::pick_free_port();
      fixture_.write_record(id, fmt::format(R"({{"id": "{}", "name": "{}", "internalMcPort": {}, "externalMcPort": {},
                                               "idleShutdownEnabled": true, "idleShutdownMinutes": 1}})",
                                            id, name, ports_[id], id == std::string("a1") ? 25580 : 25581));
    }
    registry_ = fixture_.open();
    ASSERT_TRUE(registry_);
    lifecycle_ = std::make_shared<instance::InstanceLifecycle>(registry_, tests::fast_services(installer_));
  }
  void TearDown() override {
    if (!lifecycle_) return;
    std::vector<std::shared_ptr<process::ProcessManager>> managers;
    for (const auto& config : registry_->list_instances()) {
      if (auto manager = registry_->get_process(config.id)) managers.push_back(manager);
    }
    instance::stop_all_instances(*lifecycle_);
    for (const auto& manager : managers) tests::expect_tasks_end(*manager);
  }

  // Starts the fake server of `id` with a console whose player tracker runs
  // on the test's clock (the start takes over the console it finds).
  void start(const std::string& id, tests::fake_server::Modes modes = {}) {
    tests::FakeServerSetup setup;
    setup.port = ports_[id];
    setup.modes = std::move(modes);
    tests::prepare_fake_server(fixture_.instances() / id / "server", setup);
    fixture_.register_running(*registry_, id);
    registry_->unregister_process(id);
    ASSERT_TRUE(lifecycle_->start_instance(id));
  }
  void start_ready(const std::string& id) {
    start(id);
    ASSERT_TRUE(eventually([&] { return registry_->is_instance_ready(id); }));
  }

  void set_idle(const std::string& id, bool enabled, std::uint32_t minutes) {
    ASSERT_TRUE(registry_->modify_instance(id, [&](core::model::InstanceConfig& config) {
      config.idle_shutdown_enabled = enabled;
      config.idle_shutdown_minutes = minutes;
      return std::expected<void, core::model::InstanceError>{};
    }));
  }

  // Moves the clock on and runs one pass.
  void pass_after(std::chrono::seconds wait) {
    fixture_.clock().advance(wait);
    idle_shutdown_pass(*lifecycle_);
  }

  std::string record_text(const std::string& id) const {
    return tests::read_file(fixture_.instances() / id / "instance.json");
  }
  bool console_has(const std::string& id, std::string_view line) const {
    auto console = registry_->find_console(id);
    return console && tests::has_line_containing(*console, line);
  }

  tests::LogCapture logs_;
  tests::RegistryFixture fixture_;
  std::map<std::string, std::uint16_t> ports_;
  std::shared_ptr<tests::FakeInstaller> installer_ = std::make_shared<tests::FakeInstaller>();
  std::shared_ptr<instance::InstanceManager> registry_;
  std::shared_ptr<instance::InstanceLifecycle> lifecycle_;
};

TEST_F(IdleShutdownWatcherTest, AnEmptyReadyServerStopsAfterItsIdleMinuteWithTheLineInItsOwnConsole) {
  start_ready("a1");

  pass_after(59s);
  EXPECT_TRUE(registry_->is_instance_running("a1"));
  EXPECT_FALSE(tests::contains(logs_.lines(), "shutting down (idle)")) << logs_.lines();

  pass_after(1s);
  EXPECT_FALSE(registry_->is_instance_running("a1"));
  EXPECT_TRUE(tests::contains(logs_.lines(), fmt::format(fmt::runtime(kStopLog), "One", 1))) << logs_.lines();
  EXPECT_TRUE(console_has("a1", fmt::format(fmt::runtime(kStopLine), 1)));
  EXPECT_FALSE(tests::has_line_containing(*registry_->legacy_console(), "shutting down (idle)"));
  EXPECT_TRUE(tests::contains(record_text("a1"), R"("lastShutdownReason": "idle")"));
  EXPECT_EQ(registry_->find_console("b2"), nullptr);
}

TEST_F(IdleShutdownWatcherTest, TheLinesShowTheStoredMinutesWhileThePeriodIsClamped) {
  struct Case {
    std::uint32_t minutes;
    std::chrono::seconds threshold;
  };
  for (const auto& c : {Case{0, 60s}, Case{120, 3600s}}) {
    set_idle("a1", true, c.minutes);
    start_ready("a1");
    pass_after(c.threshold - 1s);
    EXPECT_TRUE(registry_->is_instance_running("a1")) << c.minutes;
    pass_after(1s);
    EXPECT_FALSE(registry_->is_instance_running("a1")) << c.minutes;
    EXPECT_TRUE(tests::contains(logs_.lines(), fmt::format(fmt::runtime(kStopLog), "One", c.minutes)))
        << logs_.lines();
    EXPECT_TRUE(console_has("a1", fmt::format(fmt::runtime(kStopLine), c.minutes))) << c.minutes;
  }
}

TEST_F(IdleShutdownWatcherTest, APendingJoinIntentHoldsTheServerUpUntilItExpires) {
  start_ready("a1");
  pass_after(30s);
  registry_->register_join_intent("a1");

  // Empty for long past the minute since the intent, but the player is on the way.
  pass_after(2min);
  EXPECT_TRUE(registry_->is_instance_running("a1"));
  pass_after(2min);
  EXPECT_TRUE(registry_->is_instance_running("a1"));

  // The intent lasts five minutes.
  pass_after(1min);
  EXPECT_FALSE(registry_->is_instance_running("a1"));
  EXPECT_TRUE(tests::contains(record_text("a1"), R"("lastShutdownReason": "idle")"));
}

TEST_F(IdleShutdownWatcherTest, ABootingServerIsNeverStopped) {
  tests::fake_server::Modes booting;
  booting.slow_start_ms = 60'000;
  start("a1", booting);
  registry_->touch_activity("a1");
  ASSERT_TRUE(registry_->last_activity("a1"));
  for (int i = 0; i < 3; ++i) pass_after(2h);
  EXPECT_TRUE(registry_->is_instance_running("a1"));
  EXPECT_FALSE(registry_->is_instance_ready("a1"));
  EXPECT_FALSE(tests::contains(logs_.lines(), "shutting down (idle)")) << logs_.lines();
}

TEST_F(IdleShutdownWatcherTest, SwitchedOffPlayedOnOrHeldServersStayUp) {
  start_ready("a1");
  start_ready("b2");
  set_idle("a1", false, 1);
  {
    auto player = tests::FakePlayer::join(ports_["b2"], "Steve", 5s);
    ASSERT_TRUE(player) << player.error().message;
    ASSERT_TRUE(eventually([&] { return !registry_->online_players("b2").empty(); }));
    pass_after(10min);
    EXPECT_TRUE(registry_->is_instance_running("a1"));
    EXPECT_TRUE(registry_->is_instance_running("b2"));
  }
  ASSERT_TRUE(eventually([&] { return registry_->online_players("b2").empty(); }));

  // Held by a backup: left alone, no line either.
  {
    auto mark = registry_->mark_operation("b2", instance::OperationKind::backup);
    ASSERT_TRUE(mark);
    pass_after(10min);
    EXPECT_TRUE(registry_->is_instance_running("b2"));
    EXPECT_FALSE(tests::contains(logs_.lines(), "shutting down (idle)")) << logs_.lines();
  }
  pass_after(2s);
  EXPECT_FALSE(registry_->is_instance_running("b2"));
  EXPECT_TRUE(registry_->is_instance_running("a1"));
  EXPECT_TRUE(tests::contains(logs_.lines(), fmt::format(fmt::runtime(kStopLog), "Two", 1))) << logs_.lines();
}

}  // namespace
}  // namespace dravik::server::services
