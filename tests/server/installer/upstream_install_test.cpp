// Installing each kind of server from a fake of the loaders' hosts, then
// starting it on the fake game server through the instance lifecycle.
#include "server/installer/upstream_installer.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <set>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/crypto/digest.hpp"
#include "server/installer/installed_marker.hpp"
#include "server/process/execution_driver.hpp"
#include "server/instance/instance_lifecycle.hpp"
#include "tests/fixtures/canned_upstream.hpp"
#include "tests/fixtures/fake_server/installer_mode.hpp"
#include "tests/fixtures/private_mounts.hpp"
#include "tests/fixtures/tree_snapshot.hpp"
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

// Lists only 1.21.1 and 1.20.1, so another version, such as 1.99 in the refusal test, is unknown
// upstream.
std::string manifest() {
  return R"({"latest":{"release":"1.21.1"},"versions":[
    {"id":"1.21.1","type":"release","url":"https://piston-meta.mojang.com/v1/packages/1.21.1.json"},
    {"id":"1.20.1","type":"release","url":"https://piston-meta.mojang.com/v1/packages/1.20.1.json"}]})";
}

// The digest is a parameter so that a test can announce one that does not fit the jar that is
// served.
std::string version_document(std::string_view sha1) {
  return R"({"id":"1.21.1","downloads":{"server":{"url":"https://piston-data.mojang.com)" + kVanillaJarPath +
         R"(","sha1":")" + std::string(sha1) + R"(","size":22}}})";
}

// Everything the five routes ask the hosts for.
void serve_loaders(tests::CannedUpstream& upstream) {
  upstream.put("/mc/game/version_manifest_v2.json", manifest());
  upstream.put("/v1/packages/1.21.1.json", version_document(core::crypto::sha1_hex(kVanillaJar)));
  upstream.put(kVanillaJarPath, std::string(kVanillaJar));
  // kFabricJarPath contains loader 0.16.5 and installer 1.0.1, the first entry of each list. The
  // jar is found only if the install asks for exactly these two.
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

// The fake installer reads its control file beside the installer jar, in the cache.
void write_installer_modes(const fs::path& cache, const tests::fake_server::Modes& modes) {
  // The cache folder may not exist before the first install. The control file stays in force until
  // it is removed, so a test that runs several installs has to clear it between them.
  fs::create_directories(cache);
  std::ofstream(cache / tests::fake_server::kControlFileName) << tests::fake_server::render_modes(modes);
}

// Runs real installs against canned answers. A test may first change the settings through
// make_installer, then write records with add_instance, then call open_lifecycle and start
// instances; or it calls install directly, with no registry and no server process. Both ways share
// upstream_, the cache folder and installer_.
class UpstreamInstallTest : public ::testing::Test {
 protected:
  void SetUp() override { serve_loaders(upstream_); }

  void TearDown() override {
    // Tests that only call install have no lifecycle and nothing to stop.
    if (!lifecycle_) return;
    // The managers are collected before the stop, so that the end of their tasks can still be
    // checked once the instances are down.
    std::vector<std::shared_ptr<process::ProcessManager>> managers;
    for (const auto& config : registry_->list_instances()) {
      if (auto manager = registry_->get_process(config.id)) managers.push_back(manager);
    }
    instance::stop_all_instances(*lifecycle_);
    for (const auto& manager : managers) tests::expect_tasks_end(*manager);
  }

  // Gives the defaults by value, so that a test can change its copy before it hands it to
  // make_installer.
  InstallerSettings settings() const {
    InstallerSettings settings;
    settings.http = upstream_.client_options();
    const auto home = tests::fake_java_home().string();
    // With no JVM folders and only TOVRIN_JAVA_HOME answered, the search leads to the fake Java
    // and not to one installed on the machine. The lambda copies home because the settings outlive
    // this call.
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

  // Stores the installer where install and open_lifecycle look for it; both build a default one
  // only while installer_ is empty. Call this before open_lifecycle when the settings differ.
  std::shared_ptr<UpstreamInstaller> make_installer(InstallerSettings settings) {
    installer_ = std::make_shared<UpstreamInstaller>(std::move(settings));
    return installer_;
  }

  // An instance record per id, its server folder made ready for the fake.
  void add_instance(const std::string& id, std::string_view mc, const ModLoaderInfo& loader,
                    tests::fake_server::Modes modes = {}) {
    // The record and the fake server must agree on the port, so it is chosen once and used for
    // both.
    ports_[id] = tests::pick_free_port();
    fixture_.write_record(id, fmt::format(R"({{"id":"{}","name":"{}","internalMcPort":{},"minecraftVersion":"{}",
                                             "modLoader":{{"type":"{}","version":"{}"}},"javaArgs":"-Xmx64M"}})",
                                          id, id, ports_[id], mc, loader.type, loader.version));
    tests::FakeServerSetup setup;
    setup.port = ports_[id];
    setup.modes = std::move(modes);
    setup.write_eula = true;
    tests::prepare_fake_server(server_dir(id), setup);
    // A jar that already stands there would be run as it is, without an install, so the prepared
    // one has to go.
    fs::remove(server_dir(id) / "server.jar");  // the installation puts it there
  }

  void open_lifecycle() {
    if (!installer_) make_installer(settings());
    registry_ = fixture_.open();
    ASSERT_TRUE(registry_);
    lifecycle_ = std::make_shared<instance::InstanceLifecycle>(registry_, tests::fast_services(installer_), gate_);
  }

  // The parent folder belongs to this one instance. Installs put their temporary folders there,
  // beside the server folder, and several tests look there for leftovers.
  fs::path server_dir(const std::string& id) const { return fixture_.instances() / id / "server"; }
  fs::path cache_dir() const { return fixture_.dir() / ".cache" / "installers"; }

  // Calls the installer without starting a server afterwards. The jar path is derived from the
  // instance's folder, and the cache is shared by the ids of one test, which the test of the
  // damaged installer relies on.
  std::expected<void, std::string> install(const std::string& id, std::string_view mc, const ModLoaderInfo& loader,
                                           const process::CancelCheck& cancelled = {}) {
    if (!installer_) make_installer(settings());
    return installer_->install_server(server_dir(id), server_dir(id) / "server.jar", cache_dir(), mc, loader,
                                      cancelled);
  }

  // Members are destroyed in reverse order, so the lifecycle and the registry go before the
  // fixture's folders and the upstream they use.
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
  // Two rows are deliberately untidy: "Fabric" has a capital and " 47.2.0 " has blanks around it.
  // Both must install, and the Forge launch path must contain the plain 1.20.1-47.2.0.
  const std::vector<KindCase> cases = {
      {"vanilla", "1.21.1", {"vanilla", "", std::nullopt}, "server.jar"},
      {"fabric", "1.21.1", {"Fabric", "", std::nullopt}, "server.jar"},
      {"quilt", "1.21.1", {"quilt", "", std::nullopt}, "quilt-server-launch.jar"},
      {"forge", "1.20.1", {"forge", " 47.2.0 ", std::nullopt}, "@libraries/net/minecraftforge/forge/1.20.1-47.2.0/unix_args.txt"},
      {"neoforge", "1.21.1", {"neoforge", "21.1.77", std::nullopt}, "@libraries/net/neoforged/neoforge/21.1.77/unix_args.txt"},
  };
  // The records are written before the registry is opened on them.
  for (const auto& c : cases) add_instance(c.id, c.mc, c.loader);
  open_lifecycle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The counter runs over the whole test, so each kind is measured as a difference from here.
    const int before = upstream_.total_requests();
    auto started = lifecycle_->start_instance(c.id);
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(tests::eventually([&] { return registry_->is_instance_ready(c.id); }));
    EXPECT_GT(upstream_.total_requests(), before);
    // The fake server records its arguments in this file, which shows what was launched as well as
    // that something was.
    EXPECT_TRUE(contains(tests::read_file(server_dir(c.id) / "fake-server-args.txt"), c.launched));
    EXPECT_FALSE(fs::exists(server_dir(c.id) / kInstallingFile));
    // The marker must hold the values of the instance record, with the capital and the blanks
    // still in place, or the next start would not recognise the install as its own.
    auto marker = read_installed_state(tests::read_file(server_dir(c.id) / kMarkerFile));
    ASSERT_TRUE(marker);
    EXPECT_EQ(*marker, (InstalledServerState{c.mc, c.loader.type, c.loader.version}));
    lifecycle_->stop_instance(c.id, "manual");

    // Counted after the first run has ended; the second start must leave this number as it is.
    const int installed = upstream_.total_requests();
    started = lifecycle_->start_instance(c.id);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(upstream_.total_requests(), installed) << "a second start makes no request";
    lifecycle_->stop_instance(c.id, "manual");
  }
  EXPECT_EQ(tests::read_file(server_dir("vanilla") / "server.jar"), kVanillaJar);
  EXPECT_EQ(tests::read_file(server_dir("fabric") / "server.jar"), "fake fabric launcher");
  // The cached digest ends with a newline, which the upstream's own answer does not have.
  EXPECT_EQ(tests::read_file(cache_dir() / "quilt-installer-0.9.2.jar.sha1"),
            core::crypto::sha1_hex(std::string_view("quilt installer")) + "\n");
  // The upstream serves no digest for Forge, yet one is kept beside the cached installer.
  EXPECT_TRUE(fs::exists(cache_dir() / "forge-1.20.1-47.2.0-installer.jar.sha1"));
}

TEST_F(UpstreamInstallTest, ATamperedJarNeverRuns) {
  // Replaces the version document from SetUp. The jar is served unchanged, but the announced SHA-1
  // is that of other bytes, so the download itself works and the comparison fails.
  upstream_.put("/v1/packages/1.21.1.json", version_document(core::crypto::sha1_hex(std::string_view("other"))));
  add_instance("v", kMc, {"vanilla", "", std::nullopt});
  open_lifecycle();
  auto started = lifecycle_->start_instance("v");
  ASSERT_FALSE(started);
  EXPECT_TRUE(contains(started.error().message, "https://piston-data.mojang.com" + kVanillaJarPath));
  EXPECT_TRUE(contains(started.error().message, "SHA-1")) << started.error().message;
  // After the refusal neither the jar nor the marker may exist, since either could make a later
  // start treat the folder as installed.
  EXPECT_FALSE(fs::exists(server_dir("v") / "server.jar"));
  EXPECT_FALSE(fs::exists(server_dir("v") / kMarkerFile));
  EXPECT_FALSE(fs::exists(server_dir("v") / "fake-server-args.txt")) << "nothing ran";
}

TEST_F(UpstreamInstallTest, RefusalsNameTheirCause) {
  struct Refusal {
    const char* name;
    // Changes the upstream or the shared cache for this row; rows that need neither leave it
    // empty.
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
       [](tests::CannedUpstream&, const fs::path& cache) {
         tests::fake_server::Modes modes;
         // The installer program succeeds here, but it produces a folder for 1.19.2 while 1.20.1
         // was asked for. Only a look at the result can find that.
         modes.installer_mc_version = "1.19.2";
         write_installer_modes(cache, modes);
       },
       "1.20.1", {"forge", "47.2.0", std::nullopt}, "Installed forge server targets Minecraft 1.19.2"},
      {"an installer failing", [](tests::CannedUpstream&, const fs::path& cache) {
         tests::fake_server::Modes modes;
         modes.installer_exit_code = 4;
         write_installer_modes(cache, modes);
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
    // Each row gets a new folder, so nothing from the row before can pass for an install.
    fs::create_directories(server_dir(id));
    c.arrange(upstream_, cache_dir());
    const int before = upstream_.total_requests();
    auto installed = install(id, c.mc, c.loader);
    // The control file lies in the shared cache. Left there, it would make the installer fail in
    // later rows for the wrong reason.
    fs::remove(cache_dir() / tests::fake_server::kControlFileName);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(contains(installed.error(), c.error)) << installed.error();
    EXPECT_FALSE(fs::exists(server_dir(id) / "fake-server-args.txt"));
    // Picks the rows that are refused on their arguments alone: "not a valid version" matches, and
    // so does "Invalid mod loader", since it contains the same letters. These must be refused
    // before the first request. The unknown version 1.99 does not match, because finding that out
    // needs the manifest.
    if (c.error.find("valid") != std::string::npos) {
      EXPECT_EQ(upstream_.total_requests(), before);
    }
  }
}

TEST_F(UpstreamInstallTest, AStalledUpstreamEndsByTheLowSpeedRule) {
  upstream_.stall(kVanillaJarPath);
  // The local variable hides the method of the same name, hence the explicit this.
  auto settings = this->settings();
  // Fewer than 1024 bytes per second over one second counts as stalled. The total timeout is
  // removed so that this rule alone can end the download.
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
  // Without these entries the host names no longer lead to the canned upstream. The proxy on a
  // closed local port then refuses the connection at once.
  settings.http.connect_to.clear();
  settings.http.proxy = "http://127.0.0.1:9";  // closed: nothing leaves the machine
  make_installer(settings);
  auto installed = install("g", kMc, {"vanilla", "", std::nullopt});
  ASSERT_FALSE(installed);
  // Only the fixed start and the closing bracket are compared. The reason between them comes from
  // the network layer and is left open.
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
  // The text arrives as a view, so it is copied into a string to outlast the call.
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
  // Compares the whole list, so an extra step, a missing one or a changed order fails the test.
  EXPECT_EQ(notes, expected);
  notes.clear();
  // The second run finds the install complete and skips it, and a skipped install must stay
  // silent.
  ASSERT_TRUE(run());
  EXPECT_TRUE(notes.empty());
}

TEST_F(UpstreamInstallTest, AnInterruptedInstallIsRedone) {
  fs::create_directories(server_dir("i"));
  // A jar without a marker would pass as one the operator supplied. The file named by
  // kInstallingFile is what tells the two apart: it says that an install began and did not finish.
  std::ofstream(server_dir("i") / "server.jar") << "half a jar";
  std::ofstream(server_dir("i") / kInstallingFile);
  ASSERT_TRUE(install("i", kMc, {"vanilla", "", std::nullopt}));
  EXPECT_EQ(upstream_.requests(kVanillaJarPath), 1);
  EXPECT_EQ(tests::read_file(server_dir("i") / "server.jar"), kVanillaJar);
  EXPECT_FALSE(fs::exists(server_dir("i") / kInstallingFile));
  EXPECT_FALSE(fs::exists(server_dir("i") / kReplacedFolder)) << "the half jar was the panel's own";
  // The redone install is complete, so this call downloads nothing and the count stays at 1.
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
  // If the failed attempt had left this file, the jar written next would look like half an install
  // and be replaced.
  EXPECT_FALSE(fs::exists(server_dir("d") / kInstallingFile)) << "nothing was written into the folder";
  std::ofstream(server_dir("d") / "server.jar") << "the operator's jar";
  // The upstream is still out of reach, so success here shows that the jar was accepted without a
  // request.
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
    // The marker names 1.20.1, so the request for 1.21.1 below cannot be skipped and has to
    // replace the jar.
    ASSERT_TRUE(write_installed_state(server_dir(c.id), "1.20.1", vanilla));
    const auto marked = fs::last_write_time(server_dir(c.id) / kMarkerFile);
    // The jar's time relative to the marker decides whose it is. One hour later means someone
    // changed it after the install, so it is kept in kReplacedFolder; one hour earlier means the
    // panel wrote it, so it is replaced without a copy.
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
  // Changes the cached bytes but not the digest stored beside them, which is how the damage can be
  // noticed.
  std::ofstream(cache_dir() / "neoforge-21.1.77-installer.jar") << "damaged";
  // A new id each time makes a full install necessary; the first folder would be skipped as
  // already installed and the cache would not be looked at.
  ASSERT_TRUE(install("b", kMc, neoforge));
  EXPECT_EQ(upstream_.requests(kNeoForgeInstallerPath), 2);
  EXPECT_EQ(tests::read_file(cache_dir() / "neoforge-21.1.77-installer.jar"), "neoforge installer");
  ASSERT_TRUE(install("c", kMc, neoforge));
  EXPECT_EQ(upstream_.requests(kNeoForgeInstallerPath), 2) << "an intact copy is reused";
}

// Stands in for the Docker driver: a start only marks the container running,
// a stop ends it with 0. The installation before it runs on the host.
class MarkingContainerDriver final : public process::ExecutionDriver {
 public:
  // The lock guards running_, which several of these methods read or change, possibly from
  // different threads.
  std::expected<void, std::string> start(const process::ContainerSpec& spec) override {
    std::lock_guard lock(mutex_);
    running_.insert(spec.instance_id);
    return {};
  }
  // The time allowed for a stop is ignored, as there is no process that could need it.
  std::expected<void, std::string> stop(const std::string& id, std::uint32_t) override { return kill(id); }
  std::expected<void, std::string> kill(const std::string& id) override {
    std::lock_guard lock(mutex_);
    // Erasing an id that is not there does nothing, so stopping twice also succeeds.
    running_.erase(id);
    return {};
  }
  std::expected<bool, std::string> is_running(const std::string& id) override {
    std::lock_guard lock(mutex_);
    return running_.contains(id);
  }
  std::expected<void, std::string> attach(const std::string&, std::string_view) override { return {}; }
  // No log lines are ever passed on. The link test therefore does not wait for an instance under
  // this driver to become ready.
  std::expected<void, std::string> logs(const std::string&, process::ContainerLogSink) override { return {}; }
  std::expected<std::optional<process::ContainerInspection>, std::string> inspect(const std::string& id) override {
    std::lock_guard lock(mutex_);
    process::ContainerInspection inspection;
    inspection.running = running_.contains(id);
    // Set whether or not the id is running, so a stopped container always reports a normal end.
    inspection.exit_code = 0;
    return inspection;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> running_;
};

// Every name in the server folder itself that a loader installer (or the
// download of a server jar) opens or writes.
const std::vector<std::string> kInstallerNames = {
    "forge-1.20.1-47.2.0-installer.jar.log",
    "neoforge-21.1.77-installer.jar.log",
    "installer.log",
    "run.sh",
    "run.bat",
    "user_jvm_args.txt",
    "server.jar",
    ".server.jar.part",
    "quilt-server-launch.jar",
    "unix_args.txt",
    "win_args.txt",
    std::string(kInstallingFile),
    std::string(kMarkerFile),
};

// What a hostile server planted: links by their name in the server folder
// and where they lead, relative to the data folder (made relative to the
// link's own folder when planted), over real folders made first.
struct Planting {
  std::string name;
  // Real folders made before the links, so that a link can be placed deep inside them.
  std::vector<std::string> folders;
  std::vector<std::pair<std::string, std::string>> links;
  std::string refusal;  // empty: the install works
};

std::vector<Planting> plantings() {
  // Each link gets a target of its own, which tells from the outside folder which name was written
  // through: outside/made-6 would point to server.jar, the entry at index 6.
  Planting dangling{"dangling links", {}, {{"libraries", "outside/made-libraries"}}, ""};
  // Here the targets exist, so a write through a link would change a file's content rather than
  // create a new one.
  Planting to_panel{"links to the panel's files", {}, {{"libraries", "outside/libraries"}}, ""};
  for (std::size_t i = 0; i < kInstallerNames.size(); ++i) {
    dangling.links.emplace_back(kInstallerNames[i], fmt::format("outside/made-{}", i));
    to_panel.links.emplace_back(kInstallerNames[i], "config.json");
  }
  // The links stand at different points of the path: at the argument file itself, at the version
  // folder above it, and at library folders beside it. The install has to check each step of the
  // way and not just the first folder.
  const Planting deep{"links deeper inside libraries",
                      {"libraries/net/minecraftforge/forge/1.20.1-47.2.0", "libraries/net/neoforged/neoforge"},
                      {{"libraries/net/minecraftforge/forge/1.20.1-47.2.0/unix_args.txt", "config.json"},
                       {"libraries/net/minecraftforge/forge/1.20.1-47.2.0/win_args.txt", "outside/made-win"},
                       {"libraries/net/neoforged/neoforge/21.1.77", "outside/libraries"},
                       {"libraries/net/minecraft", "outside/libraries"},
                       {"libraries/org", "outside/made-org"}},
                      ""};
  // The folder for replaced things is itself a link, and run.sh gives the install something that
  // would have to be moved there. The start must be refused with exactly this text.
  const Planting aside{"a linked .replaced",
                       {},
                       {{".replaced", "outside/libraries"}, {"run.sh", "config.json"}},
                       ".replaced in the server folder is not a real folder; the start was refused and nothing was "
                       "read or written through it."};
  return {dangling, to_panel, deep, aside};
}

struct LoaderCase {
  std::string mc;
  ModLoaderInfo loader;
  std::vector<std::string> launch_files;  // regular files, no link on their way
  // An installer program runs (not only a download): tried under both drivers.
  bool runs_installer = true;
};

// The order matters: the mount test takes Forge by its position, kLoaderCases[3].
const std::vector<LoaderCase> kLoaderCases = {
    {"1.21.1", {"vanilla", "", std::nullopt}, {"server.jar"}, false},
    {"1.21.1", {"fabric", "", std::nullopt}, {"server.jar"}, false},
    {"1.21.1", {"quilt", "", std::nullopt}, {"quilt-server-launch.jar", "server.jar"}},
    {"1.20.1",
     {"forge", "47.2.0", std::nullopt},
     {"libraries/net/minecraftforge/forge/1.20.1-47.2.0/unix_args.txt", "run.sh", "user_jvm_args.txt",
      "forge-1.20.1-47.2.0-installer.jar.log"}},
    {"1.21.1",
     {"neoforge", "21.1.77", std::nullopt},
     {"libraries/net/neoforged/neoforge/21.1.77/unix_args.txt", "run.sh", "run.bat", "installer.log"}},
};

// Whether `rel` names a regular file below `root` with no link on its way.
bool regular_without_links(const fs::path& root, const fs::path& rel) {
  fs::path at = root;
  std::error_code error;
  // Checks the path part by part from the top. symlink_status does not follow the last part, and
  // the parts before it have already been found not to be links, so nothing is followed on the
  // way. The root itself is not checked, and a missing part gives false.
  for (const auto& part : rel) {
    at /= part;
    const auto type = fs::symlink_status(at, error).type();
    if (type == fs::file_type::symlink || error) return false;
  }
  return fs::symlink_status(at, error).type() == fs::file_type::regular;
}

TEST_F(UpstreamInstallTest, LinksTheServerPlantedLeadNoInstallerWriteOutOfItsFolder) {
  const fs::path data = fixture_.dir().path();
  fixture_.dir().write("config.json", R"({"webPort": 25564})");
  fixture_.dir().write("outside/libraries/kept.jar", "another server's library");
  fixture_.dir().write("outside/accounts.json", "[]");
  struct Run {
    std::string id;
    // Runs refer to kLoaderCases and to planted instead of copying them, so planted must not
    // change while the runs are in use.
    const LoaderCase& kind;
    const Planting& planting;
  };
  const auto planted = plantings();
  std::vector<Run> native_runs;
  std::vector<Run> container_runs;
  for (const auto& kind : kLoaderCases) {
    for (const auto& planting : planted) {
      for (auto* runs : {&native_runs, &container_runs}) {
        // A kind that only downloads runs no installer program, so it is tried with the native
        // server only. Five kinds with four plantings give 20 native runs, and the three with an
        // installer give 12 container runs.
        if (runs == &container_runs && !kind.runs_installer) continue;
        // Both sizes together grow with each run that is added, so the ids l0 to l31 do not
        // repeat.
        const auto id = fmt::format("l{}", native_runs.size() + container_runs.size());
        add_instance(id, kind.mc, kind.loader);
        // These come first, because creating a link fails when its parent folder is missing.
        for (const auto& folder : planting.folders) fs::create_directories(server_dir(id) / folder);
        for (const auto& [name, target] : planting.links) {
          const auto link = server_dir(id) / name;
          // The target is rewritten as seen from the link's own folder. For server/run.sh of one
          // instance, config.json becomes ../../../config.json; a link deeper in libraries gets
          // more steps up.
          fs::create_symlink((data / target).lexically_relative(link.parent_path()), link);
        }
        runs->push_back({id, kind, planting});
      }
    }
  }
  // Taken once, after the planting. Each run is compared with this same state, so a change is
  // reported at the first run that causes it.
  const auto outside_before = tests::snapshot_tree(data / "outside");
  const auto config_before = tests::read_file(data / "config.json");
  open_lifecycle();
  // The fatal assertions inside return from this lambda only, so one failing pair does not hide
  // the others.
  const auto check = [&](const Run& run, bool native) {
    SCOPED_TRACE(fmt::format("{} with {} ({})", run.kind.loader.type, run.planting.name,
                             native ? "native" : "container"));
    auto started = lifecycle_->start_instance(run.id);
    // Checked before the result is looked at, so it holds for refused starts as well as for
    // successful ones.
    EXPECT_EQ(tests::snapshot_tree(data / "outside"), outside_before);
    EXPECT_EQ(tests::read_file(data / "config.json"), config_before);
    if (!run.planting.refusal.empty()) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().message, run.planting.refusal);
      return;
    }
    ASSERT_TRUE(started) << started.error().message;
    for (const auto& file : run.kind.launch_files) {
      EXPECT_TRUE(regular_without_links(server_dir(run.id), file)) << file;
    }
    if (native) {
      EXPECT_TRUE(tests::eventually([&] { return registry_->is_instance_ready(run.id); }));
    }
    lifecycle_->stop_instance(run.id, "manual");
  };
  for (const auto& run : native_runs) check(run, true);
  // Attached only now, so that the native runs before it start real processes.
  registry_->attach_execution_driver(std::make_shared<MarkingContainerDriver>());
  for (const auto& run : container_runs) check(run, false);
  // Refused starts are included here: they too must leave no install folder beside the server
  // folder.
  for (const auto* runs : {&native_runs, &container_runs}) {
    for (const auto& run : *runs) {
      for (const auto& entry : fs::directory_iterator(server_dir(run.id).parent_path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".server.installing-")) << entry.path();
      }
    }
  }
}

// Names a Forge install makes at some depth of the server folder.
const std::vector<std::string> kForgeOutputNames = {
    "libraries", "net",     "minecraftforge", "forge",           "1.20.1-47.2.0",     "unix_args.txt",
    "win_args.txt", "minecraft", "server",   "run.sh",          "user_jvm_args.txt", ".replaced",
};

// A file-API user racing an install: while it runs, moves a link the game
// planted (leading to `target`) into every folder that newly appears in the
// server folder, under every name an install makes there. A move never
// replaces (a user replacing an installed file only spoils their own server)
// and never takes a ".tmp." name, which the file API refuses.
class LinkMover {
 public:
  LinkMover(fs::path server, fs::path target) : server_(std::move(server)), target_(std::move(target)) {
    // Folders that exist already are noted before the thread starts, so only those the install
    // makes get links. The thread starts in the body, after the members it reads are ready.
    seen_ = folders();
    thread_ = std::thread([this] { run(); });
  }
  ~LinkMover() {
    // The flag must be set before the join, or the loop in run would not end. After the destructor
    // no more links appear, so the test can check a folder that stands still.
    stop_ = true;
    thread_.join();
  }
  // The thread holds a pointer to this object, so it must not be copied or moved; the test builds
  // it in place in an optional.
  LinkMover(const LinkMover&) = delete;
  LinkMover& operator=(const LinkMover&) = delete;

 private:
  std::set<fs::path> folders() const {
    std::set<fs::path> found{server_};
    std::error_code error;
    // The tree changes while it is walked, so errors go into a code instead of an exception, which
    // would end the whole program from this thread. A broken walk returns what it found so far,
    // and the next round looks again.
    for (auto it = fs::recursive_directory_iterator(server_, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      std::error_code type_error;
      if (it->is_directory(type_error) && !it->is_symlink(type_error) &&
          !it->path().filename().string().starts_with(".tmp.")) {
        found.insert(it->path());
      }
    }
    return found;
  }

  void run() {
    // The link is made inside the server folder, because a rename cannot cross from one mount to
    // another.
    const auto planted = server_ / "planted";
    while (!stop_) {
      for (const auto& folder : folders()) {
        // insert reports false for a folder seen before, so each folder gets its links once.
        if (!seen_.insert(folder).second) continue;
        for (const auto& name : kForgeOutputNames) {
          std::error_code error;
          fs::create_symlink(target_, planted, error);
          // RENAME_NOREPLACE makes the move fail when the name is taken. The link is then still at
          // "planted" and must be removed, or the next one could not be created there.
          if (::renameat2(AT_FDCWD, planted.c_str(), AT_FDCWD, (folder / name).c_str(), RENAME_NOREPLACE) != 0) {
            fs::remove(planted, error);
          }
        }
      }
    }
  }

  fs::path server_;
  fs::path target_;
  // Filled by the constructor and from then on used by the thread alone, so it needs no lock;
  // stop_ is shared and therefore atomic.
  std::set<fs::path> seen_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// A server folder that is a mount of its own, on the same file system (a
// bind mount) or another (a tmpfs), installs Forge and starts; a user moving
// the game's links into each folder the install makes meanwhile leads
// nothing of it out of the server folder.
TEST_F(UpstreamInstallTest, AServerFolderThatIsAMountOfItsOwnInstallsAndStartsAndRacedLinksLeadNoWriteOut) {
  DRAVIK_RUN_IN_PRIVATE_MOUNTS();
  const fs::path data = fixture_.dir().path();
  fixture_.dir().write("outside/libraries/kept.jar", "another server's library");
  // Entry 3 of the table is Forge, whose output goes several folders deep and gives the mover many
  // new folders.
  const LoaderCase& forge = kLoaderCases[3];
  using Mount = std::expected<tests::ScopedMount, std::string> (*)(const fs::path&);
  struct MountRun {
    std::string id;
    Mount mount;
    bool raced;
  };
  const std::vector<MountRun> runs = {{"bound", &tests::ScopedMount::bind_onto_itself, false},
                                      {"own", &tests::ScopedMount::tmpfs_over, false},
                                      {"bound-raced", &tests::ScopedMount::bind_onto_itself, true},
                                      {"own-raced", &tests::ScopedMount::tmpfs_over, true}};
  std::vector<tests::ScopedMount> mounts;
  for (const auto& run : runs) {
    fs::create_directories(server_dir(run.id));
    // The mount comes before add_instance, because a tmpfs laid over the folder would hide files
    // written there earlier.
    auto mounted = run.mount(server_dir(run.id));
    ASSERT_TRUE(mounted) << mounted.error();
    mounts.push_back(std::move(*mounted));
    add_instance(run.id, forge.mc, forge.loader);
  }
  const auto outside_before = tests::snapshot_tree(data / "outside");
  open_lifecycle();
  for (const auto& run : runs) {
    SCOPED_TRACE(run.id);
    std::optional<LinkMover> mover;
    if (run.raced) mover.emplace(server_dir(run.id), data / "outside/libraries");
    auto started = lifecycle_->start_instance(run.id);
    // Ends the thread before the folders are compared, so that the checks do not race with it.
    mover.reset();
    EXPECT_EQ(tests::snapshot_tree(data / "outside"), outside_before);
    EXPECT_TRUE(started) << started.error().message;
    // Goes on with the next mount after a failure, as each run stands by itself.
    if (!started) continue;
    // The race must not leave a link on the path of a launch file either, even though the mover
    // tries those very names.
    for (const auto& file : forge.launch_files) EXPECT_TRUE(regular_without_links(server_dir(run.id), file)) << file;
    EXPECT_TRUE(tests::eventually([&] { return registry_->is_instance_ready(run.id); }));
    lifecycle_->stop_instance(run.id, "manual");
  }
  for (const auto& entry : fs::directory_iterator(fixture_.instances())) {
    for (const auto& beside : fs::directory_iterator(entry.path())) {
      EXPECT_FALSE(beside.path().filename().string().starts_with(".server.installing-")) << beside.path();
    }
  }
}

bool process_gone(const fs::path& pid_file) {
  const auto text = tests::read_file(pid_file);
  const int pid = std::stoi(text);
  // Signal 0 is not delivered; it only asks whether the pid exists. A process that ended but was
  // not yet reaped still counts as existing, so true also means that it was collected. The file
  // must already hold the pid, since std::stoi throws on empty text.
  return ::kill(pid, 0) != 0;
}

TEST_F(UpstreamInstallTest, AHungInstallerDiesAtItsLimit) {
  tests::fake_server::Modes modes;
  modes.installer_hang = true;
  write_installer_modes(cache_dir(), modes);
  auto settings = this->settings();
  settings.installer_limit = 2s;  // long enough for a loaded machine to start it and record its pid
  make_installer(settings);
  auto installed = install("h", "1.20.1", {"forge", "47.2.0", std::nullopt});
  ASSERT_FALSE(installed);
  // Being ended at the limit is reported as exit code -1, in the same sentence as an installer
  // that fails by itself.
  EXPECT_EQ(installed.error(), "forge server installer failed with exit code -1");
  // The fake installer records its pid in the cache folder, so this checks that the process really
  // ended and was not just given up on.
  EXPECT_TRUE(process_gone(cache_dir() / tests::fake_server::kInstallerPidRecordName));
  // No argument file was written: nothing passes for an install, so the
  // next start installs again without needing the sentinel.
  EXPECT_FALSE(fs::exists(server_dir("h") / kInstallingFile));
  EXPECT_FALSE(is_server_installed(server_dir("h"), server_dir("h") / "server.jar", "1.20.1",
                                   {"forge", "47.2.0", std::nullopt}));
}

TEST_F(UpstreamInstallTest, AStopDuringTheInstallerEndsItsRun) {
  tests::fake_server::Modes modes;
  modes.installer_hang = true;
  write_installer_modes(cache_dir(), modes);
  add_instance("q", kMc, {"quilt", "", std::nullopt});
  open_lifecycle();
  // Declared outside the thread to receive its result, and read only after the join.
  decltype(lifecycle_->start_instance("q")) started;
  // The start does not return while the installer hangs, so it needs its own thread and leaves
  // this one free to call stop.
  std::thread starter([&] { started = lifecycle_->start_instance("q"); });
  const auto pid_file = cache_dir() / tests::fake_server::kInstallerPidRecordName;
  // The file exists a moment before the pid is in it, so its size is checked too. Waiting here
  // makes sure that the stop meets a running installer.
  ASSERT_TRUE(tests::eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
  lifecycle_->stop_instance("q", "manual");
  starter.join();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, process::kStartCancelled);
  EXPECT_TRUE(process_gone(pid_file));
  // The stop must end the whole start, not only the installer: no server may have been launched
  // afterwards.
  EXPECT_FALSE(fs::exists(server_dir("q") / "fake-server-args.txt"));
}

// The install folders beside `server_dir`, running or set aside for removal.
std::vector<fs::path> install_folders_beside(const fs::path& server_dir) {
  std::vector<fs::path> found;
  // Looks at direct neighbours only, so a folder with a similar name inside the server folder is
  // not counted.
  for (const auto& entry : fs::directory_iterator(server_dir.parent_path())) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(".server.installing-") || name.starts_with(".server.removing-")) found.push_back(entry.path());
  }
  return found;
}

// What a killed install left goes with the next use of the folder, on the
// skip path too (a start at boot may take the folder before the start-up
// sweep), and with the sweep when the folder is free. A folder of the name
// earlier panels gave their install folders inside the server folder is
// the game's or the operator's, and stays.
TEST_F(UpstreamInstallTest, WhatAKilledInstallLeftGoesWithTheNextUseOfTheFolder) {
  const ModLoaderInfo vanilla{"vanilla", "", std::nullopt};
  ASSERT_TRUE(install("s", kMc, vanilla));
  // Imitates the folder of an install that was killed. It is not empty, so a plain removal of the
  // folder would not be enough.
  fs::create_directories(server_dir("s").parent_path() / ".server.installing-Kil1ed/libraries");
  const auto operators = server_dir("s") / ".dravik-install-Op3rat/notes.txt";
  fs::create_directories(operators.parent_path());
  std::ofstream(operators) << "the operator's";
  ASSERT_TRUE(install("s", kMc, vanilla));
  EXPECT_EQ(upstream_.requests(kVanillaJarPath), 1) << "the second call took the skip path";
  // Polled, because the removal may still be going on when install returns.
  EXPECT_TRUE(tests::eventually([&] { return install_folders_beside(server_dir("s")).empty(); }));

  fs::create_directories(server_dir("s").parent_path() / ".server.installing-Kil2ed/libraries");
  // The second leftover goes through the sweep itself, without an install call.
  installer_->clear_leftovers(server_dir("s"));
  EXPECT_TRUE(tests::eventually([&] { return install_folders_beside(server_dir("s")).empty(); }));
  // The operator's folder lies inside the server folder and must survive both ways of clearing.
  EXPECT_EQ(tests::read_file(operators), "the operator's");
}

// The start-up sweep never waits for an install under way in the folder,
// and never takes the folder that install runs in.
TEST_F(UpstreamInstallTest, TheSweepPassesByAFolderAnInstallHolds) {
  tests::fake_server::Modes modes;
  modes.installer_hang = true;
  write_installer_modes(cache_dir(), modes);
  make_installer(settings());
  // The installer hangs by design, so this flag is the way the test ends it; both flags are shared
  // with the thread and therefore atomic.
  std::atomic<bool> cancel = false;
  std::atomic<bool> ended = false;
  std::thread installing([&] {
    (void)install("w", "1.20.1", {"forge", "47.2.0", std::nullopt}, [&] { return cancel.load(); });
    ended = true;
  });
  const auto pid_file = cache_dir() / tests::fake_server::kInstallerPidRecordName;
  // The results up to the join are only stored. A fatal assertion here would return while the
  // thread is still joinable, and destroying such a thread ends the program.
  const bool running = tests::eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; });
  const auto held = install_folders_beside(server_dir("w"));
  installer_->clear_leftovers(server_dir("w"));
  // Read after the sweep returned, so a true value shows that the sweep did not wait for the
  // install.
  const bool still_running = !ended;
  const auto after = install_folders_beside(server_dir("w"));
  cancel = true;
  installing.join();
  ASSERT_TRUE(running);
  ASSERT_TRUE(still_running) << "the install ended on its own before the sweep";
  ASSERT_EQ(held.size(), 1u);
  // The same single folder before and after means that the sweep neither removed nor renamed it.
  EXPECT_EQ(after, held);
  EXPECT_TRUE(install_folders_beside(server_dir("w")).empty()) << "the cancelled install took its folder along";
}

}  // namespace
}  // namespace dravik::server::installer
