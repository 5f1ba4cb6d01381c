/*
 * Exercises loading, saving and concurrent changing of the server configuration against real
 * temporary folders. A load settles the data folder, creates what it needs, then reads or writes
 * config.json; a file it cannot use is left alone, replaced by defaults in memory, and renamed
 * only when the first save comes. A shared helper fixes the clock, so the names of files set aside
 * are predictable. Expectations cover the store, the disk and the captured log, since a fault in
 * one may not show in the others.
 */
#include "server/config/config_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/fixtures/file_mode.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/log_capture.hpp"

namespace dravik::server::config {
namespace {

using std::chrono::system_clock;
namespace fs = std::filesystem;

constexpr std::string_view kDefaultFile = R"({
  "webPort": 25564,
  "mcPort": 25566,
  "publicPort": 25565,
  "serverTitle": "My Minecraft Server",
  "minecraftVersion": "1.21.4",
  "modLoader": {
    "type": "fabric",
    "version": ""
  },
  "javaArgs": "-Xms2G -Xmx4G",
  "autoStartServer": false,
  "curseforgeApiKey": "",
  "httpProxy": true,
  "executionDriver": "native",
  "cloud": {
    "enabled": false,
    "nodeId": "node1",
    "centralApiUrl": "http://127.0.0.1:3000",
    "internalApiSecret": "",
    "heartbeatIntervalSecs": 10
  }
})";

// Required members only, with an empty title and a loader spelled in capitals.
constexpr std::string_view kUserFile = R"({
  "webPort": 8080,
  "mcPort": 25570,
  "publicPort": 25571,
  "serverTitle": "",
  "minecraftVersion": "1.20.1",
  "modLoader": {"type": "Forge", "version": "47.2.0"},
  "javaArgs": "-Xmx1G",
  "autoStartServer": true,
  "curseforgeApiKey": "cf"
})";

// 2026-12-14T08:34:57.250Z
const system_clock::time_point kNow = system_clock::time_point(std::chrono::milliseconds(1797237297250));

// Sorted because directory_iterator gives no fixed order; callers compare the result with a
// complete list, so a stray file fails the test too.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// Loads with the clock fixed at kNow. ASSERT macros need a void function, so a failed load is
// recorded with EXPECT and comes back as a null pointer, which callers must test before use.
std::shared_ptr<ConfigStore> load(const fs::path& data_dir) {
  auto store = load_server_config(data_dir, [] { return kNow; });
  EXPECT_TRUE(store) << store.error();
  return store.value_or(nullptr);
}

// Runs the test body inside a fresh working folder, then goes back.
class WorkingFolder {
 public:
  explicit WorkingFolder(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
  // Runs as well when an ASSERT leaves the scope early, so later tests do not start in the
  // temporary folder.
  ~WorkingFolder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

TEST(ConfigStoreTest, FreshStartInTheWorkingFolderWritesThePrivateDefaults) {
  tests::TempDir temp;
  tests::LogCapture log;
  std::shared_ptr<ConfigStore> store;
  {
    // The store is used after this scope ends, so its paths must not depend on the working folder:
    // a relative server-data would then point elsewhere.
    WorkingFolder cwd(temp.path());
    auto loaded = load_server_config(std::nullopt);
    ASSERT_TRUE(loaded) << loaded.error();
    store = *loaded;
  }
  const fs::path data = fs::canonical(temp.path()) / "server-data";
  EXPECT_EQ(store->data_dir(), data);
  EXPECT_EQ(store->config_path(), data / "config.json");
  EXPECT_EQ(store->mods_dir(), data / "mods");
  EXPECT_EQ(store->server_dir(), data / "server");
  EXPECT_EQ(store->bom_path(), data / "bom.json");
  EXPECT_EQ(store->server_jar(), data / "server" / "server.jar");
  EXPECT_EQ(store->server_properties(), data / "server" / "server.properties");
  EXPECT_EQ(store->signing_key_path(), data / "server_signing.key");

  EXPECT_EQ(names_in(data), (std::vector<std::string>{"config.json", "mods", "server"}));
  EXPECT_EQ(tests::mode_of(data), 0700u);
  EXPECT_EQ(tests::mode_of(data / "mods"), 0755u);  // 0777 less the 022 umask
  EXPECT_EQ(tests::read_file(data / "config.json"), kDefaultFile);
  EXPECT_EQ(tests::mode_of(data / "config.json"), 0600u);
  EXPECT_EQ(store->current_server_config(), default_server_config());
  EXPECT_EQ(log.lines(), "");
}

TEST(ConfigStoreTest, OverrideIsMadeCanonicalWhenItExists) {
  tests::TempDir temp;
  fs::create_directories(temp / "real");
  fs::create_directory_symlink(temp / "real", temp / "link");
  {
    WorkingFolder cwd(temp.path());
    auto relative = load(fs::path("real/../real"));
    ASSERT_TRUE(relative);
    EXPECT_EQ(relative->data_dir(), fs::canonical(temp / "real"));
    auto linked = load(fs::path("link"));
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->data_dir(), fs::canonical(temp / "real"));
    // An existing folder keeps its mode: only a folder made here is narrowed.
    EXPECT_EQ(tests::mode_of(temp / "real"), 0755u);
  }
  // Nothing exists here when the path is resolved, so it is kept as written, dots included. The
  // system still resolves it on use: a/b/../mods is a/mods, which is where the folder appears.
  auto missing = load(temp / "a" / "b" / "..");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->data_dir(), temp / "a" / "b" / "..");
  EXPECT_TRUE(fs::is_directory(temp / "a" / "mods"));
}

TEST(ConfigStoreTest, NewDataDirGetsMode0700AndItsParentsTheUsualMode) {
  tests::TempDir temp;
  auto store = load(temp / "outer" / "data");
  ASSERT_TRUE(store);
  EXPECT_EQ(tests::mode_of(temp / "outer"), 0755u);
  EXPECT_EQ(tests::mode_of(temp / "outer" / "data"), 0700u);
}

TEST(ConfigStoreTest, FolderThatCannotBeCreatedFailsTheLoad) {
  tests::TempDir temp;
  temp.write("data/mods", "a file where the folder belongs");
  // Called directly because the load helper would record the expected failure as a test failure.
  auto store = load_server_config(temp / "data");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), fmt::format("Could not create folder {}: Not a directory", (temp / "data" / "mods").string()));
}

TEST(ConfigStoreTest, UsableFileIsNormalisedInMemoryAndNotRewritten) {
  tests::TempDir temp;
  tests::LogCapture log;
  const auto path = temp.write("data/config.json", kUserFile);
  auto store = load(temp / "data");
  ASSERT_TRUE(store);
  // The empty title in kUserFile takes the default and Forge becomes forge, but only in memory;
  // the file comparison below shows that the load wrote nothing back.
  const ServerConfig config = store->current_server_config();
  EXPECT_EQ(config.web_port, 8080);
  EXPECT_EQ(config.server_title, "My Minecraft Server");
  EXPECT_EQ(config.mod_loader, (core::model::ModLoaderInfo{"forge", "47.2.0", std::nullopt}));
  EXPECT_TRUE(config.http_proxy);
  EXPECT_EQ(config.execution_driver, ExecutionDriverKind::native);
  EXPECT_EQ(config.cloud, CloudConfig{});
  EXPECT_EQ(tests::read_file(path), kUserFile);
  EXPECT_EQ(log.lines(), "");
}

struct UnusableFile {
  const char* name;
  std::string content;
  std::string error;
};

TEST(ConfigStoreTest, UnusableFileFallsBackToDefaultsAndIsMovedAsideBeforeTheFirstSave) {
  std::string missing_key(kUserFile);
  // Finds the comma ending the previous line. Starting two characters later skips that comma and
  // its newline, so the next newline found ends the key's own line. Erasing between them leaves
  // valid JSON of 10 lines instead of 11, and the error is placed at its closing brace.
  const auto key_line = missing_key.find(",\n  \"curseforgeApiKey\"");
  missing_key.erase(key_line, missing_key.find('\n', key_line + 2) - key_line);
  std::string out_of_range(kUserFile);
  out_of_range.replace(out_of_range.find("8080"), 4, "70000");
  std::string negative(kUserFile);
  negative.replace(negative.find("25571"), 5, "-1");
  const UnusableFile cases[] = {
      {"missing key", missing_key, "missing field `curseforgeApiKey` at line 10 column 1"},
      {"port too high", out_of_range, "webPort 70000 is outside 1-65535"},
      {"negative port", negative, "publicPort -1 is outside 1-65535"},
      {"driver in capitals", R"({"executionDriver": "Docker"})",
       "unknown variant `Docker`, expected `native` or `docker` at line 1 column 29"},
      {"not UTF-8", "{\"serverTitle\": \"\xff\"}", "stream did not contain valid UTF-8"},
  };
  for (const UnusableFile& c : cases) {
    SCOPED_TRACE(c.name);
    tests::TempDir temp;
    tests::LogCapture log;
    const auto path = temp.write("data/config.json", c.content);
    auto store = load(temp / "data");
    ASSERT_TRUE(store);
    EXPECT_EQ(log.lines(), fmt::format("WARN dravik_server::config: Could not parse {}, falling back to defaults: {}\n",
                                       path.string(), c.error));
    EXPECT_EQ(store->current_server_config(), default_server_config());
    EXPECT_EQ(tests::read_file(path), c.content);  // untouched until a save

    // The first save renames the bad file before writing, so its text survives. The suffix is kNow
    // in UTC, cut to whole seconds.
    ASSERT_TRUE(store->update_server_config([](ServerConfig& config) { config.server_title = "Saved"; }));
    const auto aside = temp / "data" / "config.json.corrupt-20261214T083457Z";
    EXPECT_EQ(tests::read_file(aside), c.content);
    auto saved = parse_server_config(tests::read_file(path));
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(saved->server_title, "Saved");

    // Only the unusable file is kept aside; later saves overwrite as usual.
    ASSERT_TRUE(store->update_server_config([](ServerConfig& config) { config.server_title = "Again"; }));
    // The clock has not moved, so a second renaming would have to pick another name; the exact
    // list rules that out.
    EXPECT_EQ(names_in(temp / "data"),
              (std::vector<std::string>{"config.json", "config.json.corrupt-20261214T083457Z", "mods", "server"}));
    EXPECT_EQ(tests::read_file(aside), c.content);
  }
}

TEST(ConfigStoreTest, FolderAtTheConfigPathIsReportedAndMovedAside) {
  tests::TempDir temp;
  tests::LogCapture log;
  fs::create_directories(temp / "data" / "config.json");
  // Occupies the name that kNow yields. The folder must then go to the same name with -1 appended,
  // leaving the earlier copy as it was.
  temp.write("data/config.json.corrupt-20261214T083457Z", "an earlier copy");
  auto store = load(temp / "data");
  ASSERT_TRUE(store);
  EXPECT_EQ(log.lines(), fmt::format("WARN dravik_server::config: Could not parse {}, falling back to defaults: "
                                     "Is a directory\n",
                                     (temp / "data" / "config.json").string()));
  ASSERT_TRUE(store->replace_and_save(default_server_config()));
  EXPECT_TRUE(fs::is_directory(temp / "data" / "config.json.corrupt-20261214T083457Z-1"));
  EXPECT_EQ(tests::read_file(temp / "data" / "config.json.corrupt-20261214T083457Z"), "an earlier copy");
  EXPECT_EQ(tests::read_file(temp / "data" / "config.json"), kDefaultFile);
}

TEST(ConfigStoreTest, SetAsideNameCarriesTheUtcSecond) {
  EXPECT_EQ(set_aside_path("/d/config.json", kNow), fs::path("/d/config.json.corrupt-20261214T083457Z"));
}

TEST(ConfigStoreTest, FailedSaveLeavesMemoryUnchanged) {
  tests::TempDir temp;
  auto store = load(temp / "data");
  ASSERT_TRUE(store);
  // A folder where the file should be makes the final rename fail.
  fs::remove(store->config_path());
  // The load found no file and wrote a usable one, so this store has nothing to set aside; the
  // folder put here afterwards is not moved away and blocks the save.
  fs::create_directory(store->config_path());
  auto saved = store->update_server_config([](ServerConfig& config) { config.web_port = 9000; });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), fmt::format("Could not write {}: Is a directory", store->config_path().string()));
  // The new port may become visible only once it is on disk; otherwise memory would hold 9000
  // while a restart brought back the default.
  EXPECT_EQ(store->current_server_config().web_port, kDefaultWebPort);
  EXPECT_FALSE(store->replace_and_save(ServerConfig{}));
  // The complete list also shows that the failed saves left no temporary file behind.
  EXPECT_EQ(names_in(temp / "data"), (std::vector<std::string>{"config.json", "mods", "server"}));
}

TEST(ConfigStoreTest, ConcurrentChangesAreNeitherLostNorSavedOutOfOrder) {
  tests::TempDir temp;
  auto store = load(temp / "data");
  ASSERT_TRUE(store);
  // Starts the counter at 0 instead of the default 10, so its final value equals the number of
  // changes made.
  store->replace_server_config([] {
    ServerConfig config;
    config.cloud.heartbeat_interval_secs = 0;
    return config;
  }());
  constexpr int kThreads = 4;
  constexpr int kChangesEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store] {
      for (int i = 0; i < kChangesEach; ++i) {
        // Each change reads the value it increments, so the read, the save and the update in
        // memory must act as one step. Two threads both starting from 5 would otherwise both store
        // 6, and one change would vanish.
        auto saved = store->update_server_config([](ServerConfig& config) { ++config.cloud.heartbeat_interval_secs; });
        EXPECT_TRUE(saved);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads times 8 changes gives 32; a lower number means a lost change.
  EXPECT_EQ(store->current_server_config().cloud.heartbeat_interval_secs, std::uint64_t{kThreads * kChangesEach});
  auto on_disk = parse_server_config(tests::read_file(store->config_path()));
  ASSERT_TRUE(on_disk);
  // Catches saves that finish in the wrong order: memory could reach 32 while an older snapshot,
  // say 31, was the last one written.
  EXPECT_EQ(*on_disk, store->current_server_config());
}

}  // namespace
}  // namespace dravik::server::config
