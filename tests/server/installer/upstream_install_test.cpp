// Installing each kind of server from a fake of the loaders' hosts, then
// starting it on the fake game server through the instance lifecycle.
#include "server/installer/upstream_installer.hpp"

#include <csignal>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/crypto/digest.hpp"
#include "server/installer/installed_marker.hpp"
#include "server/instance/instance_lifecycle.hpp"
#include "tests/fixtures/canned_upstream.hpp"
#include "tests/fixtures/fake_server/installer_mode.hpp"
#include "tests/server/instance/registry_fixture.hpp"
#include "tests/server/process/process_fixture.hpp"

namespace dravik::server::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::model::ModLoaderInfo;

constexpr std::string_view kMc = "1.21.1";
constexpr std::string_view kVanillaJar = "fake vanilla server jar";
const std::string kVanillaJarPath = "/v1/objects/abc/server.jar";
const std::string kFabricJarPath = "/v2/versions/loader/1.21.1/0.16.5/1.0.1/server/jar";
const std::string kQuiltInstallerPath = "/repository/release/org/quiltmc/quilt-installer/0.9.2/quilt-installer-0.9.2.jar";
const std::string kForgeInstallerPath = "/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar";
const std::string kNeoForgeInstallerPath = "/releases/net/neoforged/neoforge/21.1.77/neoforge-21.1.77-installer.jar";

std::string manifest() {
  return R"({"latest":{"release":"1.21.1"},"versions":[
    {"id":"1.21.1","type":"release","url":"https://piston-meta.mojang.com/v1/packages/1.21.1.json"},
    {"id":"1.20.1","type":"release","url":"https://piston-meta.mojang.com/v1/packages/1.20.1.json"}]})";
}

std::string version_document(std::string_view sha1) {
  return R"({"id":"1.21.1","downloads":{"server":{"url":"https://piston-data.mojang.com)" + kVanillaJarPath +
         R"(","sha1":")" + std::string(sha1) + R"(","size":22}}})";
}

// Everything the five routes ask the hosts for.
void serve_loaders(tests::CannedUpstream& upstream) {
  upstream.put("/mc/game/version_manifest_v2.json", manifest());
  upstream.put("/v1/packages/1.21.1.json", version_document(core::crypto::sha1_hex(kVanillaJar)));
  upstream.put(kVanillaJarPath, std::string(kVanillaJar));
  upstream.put("/v2/versions/loader/1.21.1", R"([{"loader":{"version":"0.16.5"}},{"loader":{"version":"0.16.4"}}])");
  upstream.put("/v2/versions/installer", R"([{"version":"1.0.1"},{"version":"1.0.0"}])");
  upstream.put(kFabricJarPath, "fake fabric launcher");
  upstream.put("/v3/versions/loader/1.21.1", R"([{"loader":{"version":"0.27.0"}}])");
  upstream.put("/v3/versions/installer",
               R"([{"url":"https://maven.quiltmc.org)" + kQuiltInstallerPath + R"(","version":"0.9.2"}])");
  upstream.put(kQuiltInstallerPath, "quilt installer");
  upstream.put(kQuiltInstallerPath + ".sha1", core::crypto::sha1_hex(std::string_view("quilt installer")));
  upstream.put(kForgeInstallerPath, "forge installer");  // no .sha1: HTTPS is the only check
  upstream.put(kNeoForgeInstallerPath, "neoforge installer");
  upstream.put(kNeoForgeInstallerPath + ".sha1", core::crypto::sha1_hex(std::string_view("neoforge installer")));
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

class UpstreamInstallTest : public ::testing::Test {
 protected:
  void SetUp() override { serve_loaders(upstream_); }

  void TearDown() override {
    if (!lifecycle_) return;
    std::vector<std::shared_ptr<process::ProcessManager>> managers;
    for (const auto& config : registry_->list_instances()) {
      if (auto manager = registry_->get_process(config.id)) managers.push_back(manager);
    }
    instance::stop_all_instances(*lifecycle_);
    for (const auto& manager : managers) tests::expect_tasks_end(*manager);
  }

  InstallerSettings settings() const {
    InstallerSettings settings;
    settings.http = upstream_.client_options();
    const auto home = tests::fake_java_home().string();
    settings.java = JavaSearch{.jvm_dirs = {},
                               .env = [home](std::string_view name) -> std::optional<std::string> {
                                 if (name == "TOVRIN_JAVA_HOME") return home;
                                 return std::nullopt;
                               },
                               .working_dir = work_.path()};
    settings.installer_limit = 20s;
    settings.installer_poll = 10ms;
    return settings;
  }

  std::shared_ptr<UpstreamInstaller> make_installer(InstallerSettings settings) {
    installer_ = std::make_shared<UpstreamInstaller>(std::move(settings));
    return installer_;
  }

  // An instance record per id, its server folder made ready for the fake.
  void add_instance(const std::string& id, std::string_view mc, const ModLoaderInfo& loader,
                    tests::fake_server::Modes modes = {}) {
    ports_[id] = tests::pick_free_port();
    fixture_.write_record(id, fmt::format(R"({{"id":"{}","name":"{}","internalMcPort":{},"minecraftVersion":"{}",
                                             "modLoader":{{"type":"{}","version":"{}"}},"javaArgs":"-Xmx64M"}})",
                                          id, id, ports_[id], mc, loader.type, loader.version));
    tests::FakeServerSetup setup;
    setup.port = ports_[id];
    setup.modes = std::move(modes);
    setup.write_eula = true;
    tests::prepare_fake_server(server_dir(id), setup);
    fs::remove(server_dir(id) / "server.jar");  // the installation puts it there
  }

  void open_lifecycle() {
    if (!installer_) make_installer(settings());
    registry_ = fixture_.open();
    ASSERT_TRUE(registry_);
    lifecycle_ = std::make_shared<instance::InstanceLifecycle>(registry_, tests::fast_services(installer_), gate_);
  }

  fs::path server_dir(const std::string& id) const { return fixture_.instances() / id / "server"; }
  fs::path cache_dir() const { return fixture_.dir() / ".cache" / "installers"; }

  std::expected<void, std::string> install(const std::string& id, std::string_view mc, const ModLoaderInfo& loader,
                                           const process::CancelCheck& cancelled = {}) {
    if (!installer_) make_installer(settings());
    return installer_->install_server(server_dir(id), server_dir(id) / "server.jar", cache_dir(), mc, loader,
                                      cancelled);
  }

  tests::CannedUpstream upstream_;
  tests::TempDir work_;
  tests::RegistryFixture fixture_;
  std::map<std::string, std::uint16_t> ports_;
  std::shared_ptr<UpstreamInstaller> installer_;
  std::shared_ptr<runtime::ShutdownGate> gate_ = std::make_shared<runtime::ShutdownGate>();
  std::shared_ptr<instance::InstanceManager> registry_;
  std::shared_ptr<instance::InstanceLifecycle> lifecycle_;
};

struct KindCase {
  std::string id;
  std::string mc;
  ModLoaderInfo loader;
  std::string launched;  // an argument the server's launch carries
};

TEST_F(UpstreamInstallTest, EveryKindInstallsStartsAndIsNotFetchedTwice) {
  const std::vector<KindCase> cases = {
      {"vanilla", "1.21.1", {"vanilla", "", std::nullopt}, "server.jar"},
      {"fabric", "1.21.1", {"Fabric", "", std::nullopt}, "server.jar"},
      {"quilt", "1.21.1", {"quilt", "", std::nullopt}, "quilt-server-launch.jar"},
      {"forge", "1.20.1", {"forge", " 47.2.0 ", std::nullopt}, "@libraries/net/minecraftforge/forge/1.20.1-47.2.0/unix_args.txt"},
      {"neoforge", "1.21.1", {"neoforge", "21.1.77", std::nullopt}, "@libraries/net/neoforged/neoforge/21.1.77/unix_args.txt"},
  };
  for (const auto& c : cases) add_instance(c.id, c.mc, c.loader);
  open_lifecycle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const int before = upstream_.total_requests();
    auto started = lifecycle_->start_instance(c.id);
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(tests::eventually([&] { return registry_->is_instance_ready(c.id); }));
    EXPECT_GT(upstream_.total_requests(), before);
    EXPECT_TRUE(contains(tests::read_file(server_dir(c.id) / "fake-server-args.txt"), c.launched));
    EXPECT_FALSE(fs::exists(server_dir(c.id) / kInstallingFile));
    auto marker = read_installed_state(tests::read_file(server_dir(c.id) / kMarkerFile));
    ASSERT_TRUE(marker);
    EXPECT_EQ(*marker, (InstalledServerState{c.mc, c.loader.type, c.loader.version}));
    lifecycle_->stop_instance(c.id, "manual");

    const int installed = upstream_.total_requests();
    started = lifecycle_->start_instance(c.id);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(upstream_.total_requests(), installed) << "a second start makes no request";
    lifecycle_->stop_instance(c.id, "manual");
  }
  EXPECT_EQ(tests::read_file(server_dir("vanilla") / "server.jar"), kVanillaJar);
  EXPECT_EQ(tests::read_file(server_dir("fabric") / "server.jar"), "fake fabric launcher");
  EXPECT_EQ(tests::read_file(cache_dir() / "quilt-installer-0.9.2.jar.sha1"),
            core::crypto::sha1_hex(std::string_view("quilt installer")) + "\n");
  EXPECT_TRUE(fs::exists(cache_dir() / "forge-1.20.1-47.2.0-installer.jar.sha1"));
}

TEST_F(UpstreamInstallTest, ATamperedJarNeverRuns) {
  upstream_.put("/v1/packages/1.21.1.json", version_document(core::crypto::sha1_hex(std::string_view("other"))));
  add_instance("v", kMc, {"vanilla", "", std::nullopt});
  open_lifecycle();
  auto started = lifecycle_->start_instance("v");
  ASSERT_FALSE(started);
  EXPECT_TRUE(contains(started.error().message, "https://piston-data.mojang.com" + kVanillaJarPath));
  EXPECT_TRUE(contains(started.error().message, "SHA-1")) << started.error().message;
  EXPECT_FALSE(fs::exists(server_dir("v") / "server.jar"));
  EXPECT_FALSE(fs::exists(server_dir("v") / kMarkerFile));
  EXPECT_FALSE(fs::exists(server_dir("v") / "fake-server-args.txt")) << "nothing ran";
}

TEST_F(UpstreamInstallTest, RefusalsNameTheirCause) {
  struct Refusal {
    const char* name;
    std::function<void(tests::CannedUpstream&, const fs::path&)> arrange;
    std::string mc;
    ModLoaderInfo loader;
    std::string error;
  };
  const std::vector<Refusal> cases = {
      {"an untrusted redirect",
       [](tests::CannedUpstream& upstream, const fs::path&) {
         upstream.redirect(kFabricJarPath, "https://untrusted.example/fabric.jar");
       },
       "1.21.1", {"fabric", "0.16.5", std::nullopt},
       "Rejected download URL (host is not an allowed CDN): https://untrusted.example/fabric.jar"},
      {"a Forge folder for another game version",
       [](tests::CannedUpstream&, const fs::path& dir) {
         tests::fake_server::Modes modes;
         modes.installer_mc_version = "1.19.2";
         std::ofstream(dir / tests::fake_server::kControlFileName) << tests::fake_server::render_modes(modes);
       },
       "1.20.1", {"forge", "47.2.0", std::nullopt}, "Installed forge server targets Minecraft 1.19.2"},
      {"an installer failing", [](tests::CannedUpstream&, const fs::path& dir) {
         tests::fake_server::Modes modes;
         modes.installer_exit_code = 4;
         std::ofstream(dir / tests::fake_server::kControlFileName) << tests::fake_server::render_modes(modes);
       },
       "1.21.1", {"quilt", "", std::nullopt}, "Quilt installer failed with exit code 4"},
      {"an unknown game version", [](tests::CannedUpstream&, const fs::path&) {}, "1.99", {"vanilla", "", std::nullopt},
       "Minecraft version not found in Mojang manifest: 1.99"},
      {"a version outside the rule", [](tests::CannedUpstream&, const fs::path&) {}, "1.21/../x",
       {"vanilla", "", std::nullopt}, "Minecraft version '1.21/../x' is not a valid version"},
      {"a loader version outside the rule", [](tests::CannedUpstream&, const fs::path&) {}, "1.20.1",
       {"forge", "47?x", std::nullopt}, "Loader version '47?x' is not a valid version"},
      {"an unknown loader", [](tests::CannedUpstream&, const fs::path&) {}, "1.21.1", {"paper", "", std::nullopt},
       "Invalid mod loader 'paper'. Allowed loaders: forge, neoforge, fabric, quilt, vanilla"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = "r" + std::to_string(index++);
    fs::create_directories(server_dir(id));
    c.arrange(upstream_, server_dir(id));
    const int before = upstream_.total_requests();
    auto installed = install(id, c.mc, c.loader);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(contains(installed.error(), c.error)) << installed.error();
    EXPECT_FALSE(fs::exists(server_dir(id) / "fake-server-args.txt"));
    if (c.error.find("valid") != std::string::npos) {
      EXPECT_EQ(upstream_.total_requests(), before);
    }
  }
}

TEST_F(UpstreamInstallTest, AStalledUpstreamEndsByTheLowSpeedRule) {
  upstream_.stall(kVanillaJarPath);
  auto settings = this->settings();
  settings.http.low_speed_limit = 1024;
  settings.http.low_speed_time = 1s;
  settings.http.total_timeout.reset();
  make_installer(settings);
  auto installed = install("s", kMc, {"vanilla", "", std::nullopt});
  ASSERT_FALSE(installed);
  EXPECT_TRUE(contains(installed.error(), "https://piston-data.mojang.com" + kVanillaJarPath)) << installed.error();
  EXPECT_TRUE(contains(installed.error(), "timed out")) << installed.error();
  EXPECT_FALSE(fs::exists(server_dir("s") / "server.jar"));
}

TEST_F(UpstreamInstallTest, WithTheHostsGoneAStartSaysSoInPlainWordsThenNamesTheManifest) {
  auto settings = this->settings();
  settings.http.connect_to.clear();
  settings.http.proxy = "http://127.0.0.1:9";  // closed: nothing leaves the machine
  make_installer(settings);
  auto installed = install("g", kMc, {"vanilla", "", std::nullopt});
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().starts_with(
      "The server download failed: could not reach piston-meta.mojang.com (Could not connect to "
      "https://piston-meta.mojang.com/mc/game/version_manifest_v2.json: "))
      << installed.error();
  EXPECT_TRUE(installed.error().ends_with(")")) << installed.error();
  EXPECT_EQ(installed.error().find('\n'), std::string::npos);
}

TEST_F(UpstreamInstallTest, AnInstallationReportsItsStepsAndASkippedOneNothing) {
  make_installer(settings());
  std::vector<std::string> notes;
  const process::InstallProgress note = [&notes](std::string_view text) { notes.emplace_back(text); };
  const auto run = [&] {
    return installer_->install_server(server_dir("p"), server_dir("p") / "server.jar", cache_dir(), kMc,
                                      {"vanilla", "", std::nullopt}, {}, note);
  };
  ASSERT_TRUE(run());
  const std::vector<std::string> expected{
      "Installing the vanilla server for Minecraft 1.21.1: resolving the version...",
      "Downloading the Minecraft 1.21.1 server jar from piston-data.mojang.com...",
      fmt::format("Downloaded server.jar ({} B), SHA-1 verified", kVanillaJar.size()),
      "Verifying the installation...",
      "Server installed.",
  };
  EXPECT_EQ(notes, expected);
  notes.clear();
  ASSERT_TRUE(run());
  EXPECT_TRUE(notes.empty());
}

TEST_F(UpstreamInstallTest, AnInterruptedInstallIsRedone) {
  fs::create_directories(server_dir("i"));
  std::ofstream(server_dir("i") / "server.jar") << "half a jar";
  std::ofstream(server_dir("i") / kInstallingFile);
  ASSERT_TRUE(install("i", kMc, {"vanilla", "", std::nullopt}));
  EXPECT_EQ(upstream_.requests(kVanillaJarPath), 1);
  EXPECT_EQ(tests::read_file(server_dir("i") / "server.jar"), kVanillaJar);
  EXPECT_FALSE(fs::exists(server_dir("i") / kInstallingFile));
  EXPECT_FALSE(fs::exists(server_dir("i") / kReplacedFolder)) << "the half jar was the panel's own";
  ASSERT_TRUE(install("i", kMc, {"vanilla", "", std::nullopt}));
  EXPECT_EQ(upstream_.requests(kVanillaJarPath), 1);
}

TEST_F(UpstreamInstallTest, AJarDroppedInAfterAFailedDownloadIsRunAsItIs) {
  auto settings = this->settings();
  settings.http.connect_to.clear();
  settings.http.proxy = "http://127.0.0.1:9";  // closed: no upstream at all
  make_installer(settings);
  const ModLoaderInfo vanilla{"vanilla", "", std::nullopt};
  ASSERT_FALSE(install("d", kMc, vanilla));
  EXPECT_FALSE(fs::exists(server_dir("d") / kInstallingFile)) << "nothing was written into the folder";
  std::ofstream(server_dir("d") / "server.jar") << "the operator's jar";
  ASSERT_TRUE(install("d", kMc, vanilla));
  EXPECT_EQ(tests::read_file(server_dir("d") / "server.jar"), "the operator's jar");
}

TEST_F(UpstreamInstallTest, AReplacedJarThePanelDidNotWriteIsSetAsideNotDeleted) {
  struct Case {
    std::string id;
    bool operator_jar;  // written after the marker of the earlier install
  };
  for (const Case& c : {Case{"mine", false}, Case{"theirs", true}}) {
    SCOPED_TRACE(c.id);
    fs::create_directories(server_dir(c.id));
    const ModLoaderInfo vanilla{"vanilla", "", std::nullopt};
    std::ofstream(server_dir(c.id) / "server.jar") << "1.20.1 jar";
    ASSERT_TRUE(write_installed_state(server_dir(c.id), "1.20.1", vanilla));
    const auto marked = fs::last_write_time(server_dir(c.id) / kMarkerFile);
    fs::last_write_time(server_dir(c.id) / "server.jar", marked + (c.operator_jar ? 1h : -1h));
    ASSERT_TRUE(install(c.id, kMc, vanilla));
    EXPECT_EQ(tests::read_file(server_dir(c.id) / "server.jar"), kVanillaJar);
    const auto aside = server_dir(c.id) / kReplacedFolder;
    EXPECT_EQ(fs::exists(aside / "server.jar"), c.operator_jar);
    if (c.operator_jar) {
      EXPECT_EQ(tests::read_file(aside / "server.jar"), "1.20.1 jar");
    }
    EXPECT_FALSE(fs::exists(aside / kMarkerFile)) << "the panel's own marker goes";
  }
}

TEST_F(UpstreamInstallTest, ADamagedCachedInstallerIsFetchedAgain) {
  const ModLoaderInfo neoforge{"neoforge", "21.1.77", std::nullopt};
  ASSERT_TRUE(install("a", kMc, neoforge));
  std::ofstream(cache_dir() / "neoforge-21.1.77-installer.jar") << "damaged";
  ASSERT_TRUE(install("b", kMc, neoforge));
  EXPECT_EQ(upstream_.requests(kNeoForgeInstallerPath), 2);
  EXPECT_EQ(tests::read_file(cache_dir() / "neoforge-21.1.77-installer.jar"), "neoforge installer");
  ASSERT_TRUE(install("c", kMc, neoforge));
  EXPECT_EQ(upstream_.requests(kNeoForgeInstallerPath), 2) << "an intact copy is reused";
}

bool process_gone(const fs::path& pid_file) {
  const auto text = tests::read_file(pid_file);
  const int pid = std::stoi(text);
  return ::kill(pid, 0) != 0;
}

TEST_F(UpstreamInstallTest, AHungInstallerDiesAtItsLimit) {
  tests::fake_server::Modes modes;
  modes.installer_hang = true;
  fs::create_directories(server_dir("h"));
  std::ofstream(server_dir("h") / tests::fake_server::kControlFileName) << tests::fake_server::render_modes(modes);
  auto settings = this->settings();
  settings.installer_limit = 2s;  // long enough for a loaded machine to start it and record its pid
  make_installer(settings);
  auto installed = install("h", "1.20.1", {"forge", "47.2.0", std::nullopt});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "forge server installer failed with exit code -1");
  EXPECT_TRUE(process_gone(server_dir("h") / tests::fake_server::kInstallerPidRecordName));
  // No argument file was written: nothing passes for an install, so the
  // next start installs again without needing the sentinel.
  EXPECT_FALSE(fs::exists(server_dir("h") / kInstallingFile));
  EXPECT_FALSE(is_server_installed(server_dir("h"), server_dir("h") / "server.jar", "1.20.1",
                                   {"forge", "47.2.0", std::nullopt}));
}

TEST_F(UpstreamInstallTest, AStopDuringTheInstallerEndsItsRun) {
  tests::fake_server::Modes modes;
  modes.installer_hang = true;
  add_instance("q", kMc, {"quilt", "", std::nullopt}, modes);
  open_lifecycle();
  decltype(lifecycle_->start_instance("q")) started;
  std::thread starter([&] { started = lifecycle_->start_instance("q"); });
  const auto pid_file = server_dir("q") / tests::fake_server::kInstallerPidRecordName;
  ASSERT_TRUE(tests::eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
  lifecycle_->stop_instance("q", "manual");
  starter.join();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, process::kStartCancelled);
  EXPECT_TRUE(process_gone(pid_file));
  EXPECT_FALSE(fs::exists(server_dir("q") / "fake-server-args.txt"));
}

}  // namespace
}  // namespace dravik::server::installer
