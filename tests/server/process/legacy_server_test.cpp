// The legacy single server: built from config.json, run in the data
// directory's own folders, restarted in place.
#include "server/process/legacy_server.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "core/export/bom_writer.hpp"
#include "server/process/process_stop.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/log_capture.hpp"
#include "tests/server/process/process_fixture.hpp"

namespace dravik::tests {
namespace {

using namespace std::chrono_literals;

// The store is ready once the fixture is built, but legacy_ stays null until a test makes the
// manager. That leaves room to lay out files or choose the fake server's behaviour first.
class LegacyServerTest : public ::testing::Test {
 protected:
  LegacyServerTest() {
    server::config::ServerConfig config;
    // Members are initialised before this body runs, so port_ already holds the free port. prepare
    // gives the fake server the same one, and the two must agree for a start to work.
    config.mc_port = port_;
    config.public_port = 25565;
    config.java_args = "-Xmx1G";
    config.minecraft_version = "1.20.4";
    store_ = std::make_shared<server::config::ConfigStore>(dir_.path(), config, false);
  }
  void TearDown() override {
    // A test that failed before it made the manager has nothing to stop.
    if (!legacy_) return;
    (void)server::process::stop_process(*legacy_, services_.timings);
    // A test may have stopped the server already, so the result of the stop is ignored. The wait
    // comes before the members are destroyed, because running tasks could still use the console or
    // the folder.
    expect_tasks_end(*legacy_);
  }

  // May be called again between two runs to give the next one other modes, as the forced-kill test
  // does.
  void prepare(fake_server::Modes modes = {}) {
    FakeServerSetup setup;
    setup.port = port_;
    setup.modes = std::move(modes);
    prepare_fake_server(store_->server_dir(), setup);
  }

  TempDir dir_;
  std::uint16_t port_ = pick_free_port();
  std::shared_ptr<server::config::ConfigStore> store_;
  std::shared_ptr<FakeInstaller> installer_ = std::make_shared<FakeInstaller>();
  // Built from installer_, so it has to stay declared after it: members are initialised in the
  // order of declaration.
  server::process::ProcessServices services_ = fast_services(installer_);
  std::shared_ptr<server::process::ServerConsole> console_ = server::process::new_server_console(std::nullopt);
  std::shared_ptr<server::process::ProcessManager> legacy_;
};

TEST_F(LegacyServerTest, TakesItsSettingsFromTheConfigurationOnce) {
  legacy_ = server::process::new_legacy_process_manager(*store_, console_);
  // The change comes after the manager was made. The store then holds "-Xmx3G" while the manager
  // must still report "-Xmx1G".
  ASSERT_TRUE(store_->update_server_config([](auto& config) { config.java_args = "-Xmx3G"; }));
  const auto& settings = legacy_->settings();
  EXPECT_EQ(settings.instance_id, "legacy");
  EXPECT_EQ(settings.server_dir, store_->server_dir());
  EXPECT_EQ(settings.server_jar, store_->server_jar());
  EXPECT_EQ(settings.mods_dir, store_->mods_dir());
  EXPECT_EQ(settings.installers_cache_dir, dir_.path() / ".cache" / "installers");
  EXPECT_EQ(settings.java_args, "-Xmx1G");
  EXPECT_EQ(settings.internal_port, port_);
  EXPECT_EQ(settings.external_port, 25565);
  EXPECT_EQ(legacy_->driver(), nullptr);
}

TEST_F(LegacyServerTest, RunsInTheDataDirectoryWithItsMirroredMods) {
  prepare();
  // Only client-side.jar is listed in the manifest below. server-side.jar is not mentioned there
  // at all and must still be mirrored: a mod is left out only when it is marked as client-side.
  dir_.write("mods/server-side.jar", "s");
  dir_.write("mods/client-side.jar", "c");
  core::export_::BillOfMaterials manifest;
  core::export_::ModEntry client;
  client.filename = "client-side.jar";
  client.side = core::export_::ModSide::client;
  manifest.mods.push_back(client);
  // The manifest has to be on disk before the start, which is when the mods are mirrored.
  dir_.write("bom.json", core::export_::write_bom_pretty(manifest));
  legacy_ = server::process::new_legacy_process_manager(*store_, console_);

  ASSERT_TRUE(server::process::start_process(*legacy_, services_));
  EXPECT_TRUE(console_shows(*console_, "[wrapper] Starting Minecraft server on internal port " +
                                           std::to_string(port_) + " (public port 25565)"));
  // The fake server runs on its own time, so its recorded arguments are read only after it has
  // reported ready.
  ASSERT_TRUE(eventually([&] { return console_->players().ready(); }));
  const auto args = recorded_args(store_->server_dir());
  // Without this check the index size() - 2 would wrap around on a list that is too short.
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "--port");
  EXPECT_EQ(args.back(), std::to_string(port_));
  EXPECT_TRUE(std::filesystem::exists(store_->server_dir() / "mods" / "server-side.jar"));
  EXPECT_FALSE(std::filesystem::exists(store_->server_dir() / "mods" / "client-side.jar"));
  // Comparing the end of the file fixes the order of the two lines as well as their values, and
  // the address keeps the game server on the loopback interface.
  EXPECT_TRUE(read_file(store_->server_dir() / "server.properties")
                  .ends_with("server-port=" + std::to_string(port_) + "\nserver-ip=127.0.0.1"));

  auto again = server::process::start_process(*legacy_, services_);
  ASSERT_FALSE(again);
  EXPECT_EQ(server::process::process_error_message(again.error()), "Server is already running");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "players.json")) << "the legacy console keeps no player history";
}

TEST_F(LegacyServerTest, AForcedKillDoesNotStopTheNextRunAtOnce) {
  fake_server::Modes stubborn;
  // A server that ignores the stop request has to be killed. stop_process still succeeds then, and
  // the console shows exit code -1 where an orderly stop shows 0.
  stubborn.ignore_stop = true;
  prepare(stubborn);
  legacy_ = server::process::new_legacy_process_manager(*store_, console_);
  ASSERT_TRUE(server::process::start_process(*legacy_, services_));
  ASSERT_TRUE(eventually([&] { return console_->players().ready(); }));
  ASSERT_TRUE(server::process::stop_process(*legacy_, services_.timings));
  EXPECT_TRUE(has_line_containing(*console_, "[wrapper] Minecraft server stopped (exit code -1)"));

  // The second run uses the same manager and folder but a server that obeys the stop request. The
  // old history is cleared so that lines of the first run cannot decide the checks below.
  prepare();
  console_->clear_history();
  ASSERT_TRUE(server::process::start_process(*legacy_, services_));
  ASSERT_TRUE(eventually([&] { return console_->players().ready(); }));
  // Something that must not happen cannot be waited for, so a fixed pause gives a leftover of the
  // forced kill time to end the new run before the checks.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(legacy_->is_running());
  EXPECT_FALSE(has_line_containing(*console_, "exited unexpectedly"));
  ASSERT_TRUE(server::process::stop_process(*legacy_, services_.timings));
  EXPECT_EQ(console_->recent_lines(1).back(), "[wrapper] Minecraft server stopped (exit code 0)");
}

TEST_F(LegacyServerTest, BootStartLogsAFailureAndGoesOn) {
  LogCapture logs;
  legacy_ = server::process::new_legacy_process_manager(*store_, console_);
  // No fake server is prepared here, so the start has to turn to the installer, whose message then
  // appears in the log.
  installer_->fail_with("Could not download the server");
  auto config = store_->current_server_config();

  // config is a copy passed by hand to each call; the store keeps its own value.
  config.auto_start_server = false;
  server::process::start_legacy_at_boot(*legacy_, config, services_);
  // No install was attempted, which shows that the start was skipped and did not merely fail
  // quietly.
  EXPECT_EQ(installer_->installs(), 0);

  config.auto_start_server = true;
  server::process::start_legacy_at_boot(*legacy_, config, services_);
  EXPECT_NE(logs.lines().find("WARN dravik_server: Legacy auto-start failed: Could not download the server"),
            std::string::npos);
  EXPECT_FALSE(legacy_->is_running());
}

}  // namespace
}  // namespace dravik::tests
