// A panel killed during an install leaves the folder the install ran in; the
// real executable, started again, clears such folders and never archives
// one. So it does with what a delete set aside and could not remove.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/backup/backup_extractor.hpp"
#include "core/model/instance_config.hpp"
#include "server/config/server_config.hpp"
#include "tests/fixtures/fake_server/installer_mode.hpp"
#include "tests/fixtures/fake_server/modes.hpp"
#include "tests/fixtures/fake_server_control.hpp"
#include "tests/fixtures/fake_upstream_process.hpp"
#include "tests/fixtures/immutable_file.hpp"
#include "tests/fixtures/private_mounts.hpp"
#include "tests/fixtures/sparse_files.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/tree_snapshot.hpp"
#include "tests/server/process/process_fixture.hpp"
#include "tests/server/startup/panel_process.hpp"
#include "tests/server/web/router_test_support.hpp"

namespace dravik::tests {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kForgeInstaller =
    "maven.minecraftforge.net/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar";

// The install folders at the top of `folder`, running or set aside for removal.
std::vector<std::string> install_folders_in(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(".server.installing-") || name.starts_with(".server.removing-")) found.push_back(name);
  }
  return found;
}

// Gone, or a zombie whose parent has not reaped it yet: it writes nothing more.
bool has_ended(int pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto state = text.rfind(')');
  return text.empty() || state == std::string::npos || text.substr(state + 2, 1) == "Z";
}

// Whether a thread of `pid` waits where no signal but a kill ends the wait
// (state D): one caught in a file system that does not answer.
bool has_waiting_thread(int pid) {
  std::error_code error;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), error)) {
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto state = text.rfind(')');
    if (state != std::string::npos && text.substr(state + 2, 1) == "D") return true;
  }
  return false;
}

void write_instance(const TempDir& dir, const std::string& id, std::string_view loader, std::string_view version) {
  core::model::InstanceConfig instance;
  instance.id = id;
  instance.name = id;
  instance.minecraft_version = "1.20.1";
  instance.mod_loader = core::model::ModLoaderInfo{std::string(loader), std::string(version), std::nullopt};
  instance.internal_mc_port = pick_free_port();
  instance.external_mc_port = pick_free_port();
  instance.java_args = "-Xmx64M";
  dir.write("server-data/instances/" + id + "/instance.json", core::model::serialize_instance_config(instance));
}

// A data folder on `config`'s ports holding the vanilla instance `id`; the
// instance's folder.
fs::path data_with_instance(const TempDir& dir, const server::config::ServerConfig& config, const std::string& id) {
  dir.write("server-data/config.json", server::config::serialize_server_config(config));
  write_instance(dir, id, "vanilla", "");
  return dir / "server-data/instances" / id;
}

// Signs in as the first administrator; the header that carries the token.
std::string signed_in(std::uint16_t port, const fs::path& data) {
  std::string password = read_file(data / "initial-admin-password");
  password.pop_back();
  const auto login = nlohmann::json{{"username", "admin"}, {"password", password}}.dump();
  const auto reply = tests::exchange(port, http_request("POST", "/api/auth/login", "Content-Type: application/json\r\n", login));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  const auto body = nlohmann::json::parse(body_of(reply), nullptr, false);
  if (!body.is_object() || !body.contains("token")) return {};
  return fmt::format("Authorization: Bearer {}\r\n", body.at("token").get<std::string>());
}

// What killed installs left goes at start-up, beside every folder installs
// run into (an instance's server folder, the instance folder, the panel's
// own server's); a link of such a name, and where it leads, stay untouched,
// and so does a folder inside the server folder under the name earlier
// panels gave their install folders there (the operator's or the game's).
TEST(ProgramInstallLeftovers, StartUpClearsWhatKilledInstallsLeftAndNoLinkOfTheirName) {
  TempDir dir;
  auto config = free_port_config();
  const auto data = dir / "server-data";
  const auto instance = data_with_instance(dir, config, "left");
  dir.write("outside/keep.txt", "the operator's");
  dir.write("server-data/instances/left/.server.installing-AbC123/libraries/a.jar", "half");
  fs::create_directory_symlink(dir / "outside", instance / ".server.installing-AbC123/world");
  dir.write("server-data/.server.installing-OwN123/run.sh", "half");
  // A world preview installs into the instance folder itself when it has no server folder.
  dir.write("server-data/instances/.left.installing-PrV123/server.jar", "half");
  dir.write("server-data/instances/left/server/.dravik-install-Op3rat/notes.txt", "the operator's");
  dir.write("server-data/instances/left/server/server.properties", "motd=x\n");
  fs::create_directory_symlink(dir / "outside", instance / ".server.installing-LnK123");
  const auto outside = snapshot_tree(dir / "outside");

  PanelProcess panel(dir.path(), {});
  panel.expect_ready(new_ports_for(config, dir, "server-data/config.json"));
  const auto cleared = [&] {
    return !fs::exists(instance / ".server.installing-AbC123") && !fs::exists(data / ".server.installing-OwN123") &&
           !fs::exists(data / "instances/.left.installing-PrV123") && !fs::exists(data / ".server.removing-OwN123") &&
           !fs::exists(data / "instances/.left.removing-PrV123") && install_folders_in(instance).size() == 1;
  };
  EXPECT_TRUE(eventually(cleared)) << PanelProcess::joined(panel->stdout_lines());
  EXPECT_EQ(install_folders_in(instance), std::vector<std::string>{".server.installing-LnK123"});
  EXPECT_TRUE(fs::is_symlink(instance / ".server.installing-LnK123"));
  EXPECT_EQ(snapshot_tree(dir / "outside"), outside);
  EXPECT_EQ(read_file(instance / "server/server.properties"), "motd=x\n");
  panel.expect_orderly_shutdown();

  PanelProcess again(dir.path(), {});
  again.expect_ready(new_ports_for(config, dir, "server-data/config.json"));
  again.expect_orderly_shutdown();
  EXPECT_EQ(read_file(instance / "server/.dravik-install-Op3rat/notes.txt"), "the operator's");
}

// A killed install's folder may hold a huge tree: its removal goes on in the
// background, holds up no shutdown, and the next start takes it up again.
TEST(ProgramInstallLeftovers, AShutdownStopsTheRemovalOfAHugeLeftoverAndTheNextStartFinishesIt) {
  TempDir dir;
  auto config = free_port_config();
  const auto data = dir / "server-data";
  const auto instance = data_with_instance(dir, config, "big");
  for (int i = 0; i < 10000; ++i) {
    fs::create_directories(instance / ".server.installing-BiG123" / std::to_string(i % 100) / std::to_string(i));
  }

  {
    PanelProcess panel(dir.path(), {});
    panel.expect_ready(new_ports_for(config, dir, "server-data/config.json"));
    // Not a bound: the removal is under way when the shutdown comes.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    panel.expect_orderly_shutdown();
  }
  PanelProcess panel(dir.path(), {});
  panel.expect_ready(new_ports_for(config, dir, "server-data/config.json"));
  EXPECT_TRUE(eventually([&] { return install_folders_in(instance).empty(); }, std::chrono::seconds(180)))
      << PanelProcess::joined(panel->stdout_lines());
  panel.expect_orderly_shutdown();
}

// A delete whose removal stopped at a file it could not remove answers that
// it was done, and leaves the rest under its set-aside name; the next start
// removes it in the background once it can, leaves a link of such a name
// and where it leads alone, and never lists the instance again.
TEST(ProgramDeletedInstances, WhatADeleteCouldNotRemoveGoesAfterTheNextStart) {
  TempDir dir;
  auto config = free_port_config();
  const auto data = dir / "server-data";
  const auto instance = data_with_instance(dir, config, "gone");
  for (int i = 0; i < 50; ++i) dir.write(fmt::format("server-data/instances/gone/server/world/f{}", i), "chunk");
  dir.write("outside/keep.txt", "the operator's");
  fs::create_directory_symlink(dir / "outside", data / "instances/.deleted-0f8fad5b-d9cb-469f-a165-70867728950e");
  const auto outside = snapshot_tree(dir / "outside");
  const auto set_aside = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(data / "instances")) {
      if (entry.path().filename().string().starts_with(".deleted-") && !entry.is_symlink()) found.push_back(entry);
    }
    return found;
  };

  std::optional<ImmutableFile> pinned(instance / "server/world/f25");
  if (!pinned->held()) GTEST_SKIP() << "this file system or user cannot make a file immutable";
  {
    PanelProcess panel(dir.path(), {});
    panel.expect_ready(new_ports_for(config, dir, "server-data/config.json"));
    const auto port = static_cast<std::uint16_t>(config.web_port);
    const auto deleted = tests::exchange(port, http_request("DELETE", "/api/instances/gone", signed_in(port, data)));
    EXPECT_TRUE(deleted.starts_with("HTTP/1.1 204")) << deleted;
    panel.expect_orderly_shutdown();
    EXPECT_TRUE(any_line_contains(panel->stdout_lines(), "Could not remove all of the deleted instance 'gone'"))
        << PanelProcess::joined(panel->stdout_lines());
  }
  const auto left = set_aside();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(fs::exists(left[0] / "server/world/f25"));
  pinned.reset();
  { ImmutableFile unpin(left[0] / "server/world/f25"); }  // the flag goes where the file went

  PanelProcess panel(dir.path(), {});
  panel.expect_ready(new_ports_for(config, dir, "server-data/config.json"));
  EXPECT_TRUE(eventually([&] { return set_aside().empty(); })) << PanelProcess::joined(panel->stdout_lines());
  const auto port = static_cast<std::uint16_t>(config.web_port);
  const auto listed = tests::exchange(port, http_request("GET", "/api/instances", signed_in(port, data)));
  EXPECT_TRUE(listed.starts_with("HTTP/1.1 200")) << listed;
  EXPECT_EQ(body_of(listed), R"({"instances":[]})");
  panel.expect_orderly_shutdown();
  EXPECT_FALSE(any_line_contains(panel->stdout_lines(), "Skipping instance folder"));
  EXPECT_TRUE(fs::is_symlink(data / "instances/.deleted-0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_EQ(snapshot_tree(dir / "outside"), outside);
}

// A file system that never answers (a stalled network share), mounted in a
// server folder and inside what a delete set aside: the start-up walks
// neither, the panel serves and lists the instance, and the shutdown ends
// whatever the removal of the set-aside folder met.
TEST(ProgramDeletedInstances, AMountThatNeverAnswersHoldsNeitherTheStartNorTheShutdown) {
  DRAVIK_RUN_IN_PRIVATE_MOUNTS();
  TempDir dir;
  auto config = free_port_config();
  const auto data = dir / "server-data";
  const auto instance = data_with_instance(dir, config, "kept");
  const std::string aside_name = ".deleted-0f8fad5b-d9cb-469f-a165-70867728950e";
  const auto aside = data / "instances" / aside_name;
  for (const std::string& folder : {std::string("kept"), aside_name}) {
    dir.write("server-data/instances/" + folder + "/server/level.dat", "the world");
    fs::create_directories(data / "instances" / folder / "server/world");
  }
  std::vector<ScopedMount> stalled;
  for (const auto& folder : {instance / "server/world", aside / "server/world"}) {
    auto mounted = ScopedMount::stalled_over(folder);
    if (!mounted) GTEST_SKIP() << "no FUSE here: " << mounted.error();
    stalled.push_back(std::move(*mounted));
  }

  PanelProcess panel(dir.path(), {});
  panel.expect_ready(new_ports_for(config, dir, "server-data/config.json"));
  const auto port = static_cast<std::uint16_t>(config.web_port);
  const auto listed = tests::exchange(port, http_request("GET", "/api/instances", signed_in(port, data)));
  EXPECT_TRUE(listed.starts_with("HTTP/1.1 200")) << listed;
  const auto body = nlohmann::json::parse(body_of(listed), nullptr, false);
  ASSERT_TRUE(body.contains("instances")) << listed;
  ASSERT_EQ(body.at("instances").size(), 1u) << listed;
  EXPECT_EQ(body.at("instances")[0].at("id"), "kept");
  // The server folder is listed with the mount point in it, as a folder.
  const auto auth = signed_in(port, data);
  const auto listing = tests::exchange(port, http_request("GET", "/api/instances/kept/files?path=", auth));
  EXPECT_TRUE(listing.starts_with("HTTP/1.1 200")) << listing;
  EXPECT_NE(body_of(listing).find(R"("name":"world")"), std::string::npos) << listing;
  // The removal of the set-aside folder meets the mount, leaves it and says so.
  EXPECT_TRUE(eventually([&] { return !fs::exists(aside / "server/level.dat"); }))
      << PanelProcess::joined(panel->stdout_lines());
  // A request about the mount point itself waits on it for good: the
  // shutdown ends without it, after its bound, with a status that says so.
  RawClient stuck(port);
  stuck.send(http_request("GET", "/api/instances/kept/files?path=world", auth));
  EXPECT_TRUE(eventually([&] { return has_waiting_thread(panel->pid()); })) << "the request never reached the mount";
  panel->kill(SIGTERM);
  auto ended = panel->wait_exit(kExitTimeout);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->exit_code, 1) << PanelProcess::joined(panel->stderr_lines());
  EXPECT_TRUE(any_line_contains(panel->stdout_lines(), "server/world is a mount point"))
      << PanelProcess::joined(panel->stdout_lines());
  EXPECT_TRUE(any_line_contains(panel->stdout_lines(), "ending without it, as a killed panel would"))
      << PanelProcess::joined(panel->stdout_lines());
}

// Whether a file of the panel's own temporary shape lies directly in `folder`.
bool holds_temporary(const fs::path& folder) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().filename().string().starts_with(".tmp.")) return true;
  }
  return false;
}

// A service manager's stop (SIGTERM) while a backup writes its archive: the
// backup is finished and answered before the panel ends, with status 0, and
// the next start lists it completed with its archive and no temporary.
TEST(ProgramBackups, AStopDuringABackupFinishesItFirst) {
  TempDir dir;
  auto config = free_port_config();
  const auto data = dir / "server-data";
  const auto instance = data_with_instance(dir, config, "big");
  plant_sparse_file(instance / "server/world/huge.dat", 1024 * kMiB, "head", "tail");
  const auto backups = data / "backups/big";
  std::string reply;
  {
    PanelProcess panel(dir.path(), {});
    panel.expect_ready(new_ports_for(config, dir, "server-data/config.json"));
    const auto port = static_cast<std::uint16_t>(config.web_port);
    const auto auth = signed_in(port, data);
    std::thread backup([&] {
      RawClient client(port, std::chrono::minutes(5));
      client.send(http_request("POST", "/api/instances/big/backups", auth));
      reply = client.read_all();
    });
    const bool writing = eventually([&] { return holds_temporary(backups); }, std::chrono::seconds(60));
    panel->kill(SIGTERM);
    auto ended = panel->wait_exit(std::chrono::minutes(5));
    backup.join();
    ASSERT_TRUE(writing) << PanelProcess::joined(panel->stdout_lines());
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(ended->exit_code, 0) << PanelProcess::joined(panel->stdout_lines());
  }
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 201")) << reply;
  const auto id = nlohmann::json::parse(body_of(reply)).at("id").get<std::string>();

  PanelProcess panel(dir.path(), {});
  panel.expect_ready(new_ports_for(config, dir, "server-data/config.json"));
  const auto port = static_cast<std::uint16_t>(config.web_port);
  const auto listed = tests::exchange(port, http_request("GET", "/api/instances/big/backups", signed_in(port, data)));
  const auto body = nlohmann::json::parse(body_of(listed), nullptr, false);
  ASSERT_TRUE(body.contains("backups")) << listed;
  ASSERT_EQ(body.at("backups").size(), 1u) << listed;
  EXPECT_EQ(body.at("backups")[0].at("id"), id);
  EXPECT_EQ(body.at("backups")[0].at("status"), "completed");
  EXPECT_TRUE(fs::is_regular_file(backups / (id + ".tar.lz4")));
  EXPECT_FALSE(holds_temporary(backups));
  panel.expect_orderly_shutdown();
}

// The outside check: a panel killed (SIGKILL) while an installer runs, then
// started again, holds no install folder in the next backup.
TEST(ProgramInstallLeftovers, ABackupAfterAPanelKilledMidInstallHoldsNoInstallFolder) {
  TempDir canned;
  canned.write(kForgeInstaller, "forge installer");
  TempDir work;
  auto upstream = FakeUpstreamProcess::start(canned.path(), work.path());
  ASSERT_TRUE(upstream) << upstream.error();
  auto env = upstream->environment();
  env.push_back("TOVRIN_JAVA_HOME=" + fake_java_home().string());

  TempDir dir;
  auto config = free_port_config();
  dir.write("server-data/config.json", server::config::serialize_server_config(config));
  const auto new_ports = new_ports_for(config, dir, "server-data/config.json");
  const auto data = dir / "server-data";
  write_instance(dir, "forged", "forge", "47.2.0");
  const auto instance = data / "instances/forged";
  dir.write("server-data/instances/forged/server/eula.txt", "eula=true\n");
  // The fake installer reads its switches beside its jar, in the cache.
  const auto cache = data / ".cache/installers";
  fake_server::Modes hang;
  hang.installer_hang = true;
  dir.write("server-data/.cache/installers/" + std::string(fake_server::kControlFileName), fake_server::render_modes(hang));

  {
    PanelProcess panel(dir.path(), env);
    panel.expect_ready(new_ports);
    const auto port = static_cast<std::uint16_t>(config.web_port);
    const auto auth = signed_in(port, data);
    // The start waits for the install, which never ends: the kill ends it.
    std::thread starter([&] { (void)tests::exchange(port, http_request("POST", "/api/instances/forged/start", auth)); });
    const auto pid_file = cache / fake_server::kInstallerPidRecordName;
    const bool installing = eventually([&] {
      return fs::exists(pid_file) && fs::file_size(pid_file) > 0 && !install_folders_in(instance).empty();
    });
    panel->kill(SIGKILL);
    auto ended = panel->wait_exit(kExitTimeout);
    starter.join();
    ASSERT_TRUE(installing) << PanelProcess::joined(panel->stdout_lines());
    ASSERT_TRUE(ended) << ended.error();
    // A Java installer ends on the death signal the panel's children get;
    // the fake's hang ignores it, so it is ended here. The folder it wrote
    // into stays.
    const int pid = std::stoi(read_file(pid_file));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return has_ended(pid); }));
  }
  const auto left = install_folders_in(instance);
  ASSERT_EQ(left.size(), 1u);
  // What a real installer had written by then (the fake's hang writes nothing).
  dir.write("server-data/instances/forged/" + left[0] + "/libraries/partial.jar", "half a library");

  PanelProcess panel(dir.path(), env);
  panel.expect_ready(new_ports);
  const auto port = static_cast<std::uint16_t>(config.web_port);
  const auto auth = signed_in(port, data);
  const auto backed_up = tests::exchange(port, http_request("POST", "/api/instances/forged/backups", auth));
  ASSERT_TRUE(backed_up.starts_with("HTTP/1.1 20")) << backed_up;
  const auto id = nlohmann::json::parse(body_of(backed_up)).at("id").get<std::string>();
  const auto restored = work / "restored";
  ASSERT_TRUE(core::backup::extract_backup_archive(data / "backups/forged" / (id + ".tar.lz4"), restored));
  EXPECT_TRUE(fs::exists(restored / "instance.json"));
  EXPECT_EQ(install_folders_in(restored), std::vector<std::string>{});
  EXPECT_TRUE(eventually([&] { return install_folders_in(instance).empty(); }))
      << "the start-up sweep left " << left[0];
  panel.expect_orderly_shutdown();
}

}  // namespace
}  // namespace dravik::tests
