// Changing an instance over HTTP: each group of settings, the aliases, the
// refusals (which change nothing, however much of the request was fine),
// and the reply of a group that fails after others were applied.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/api/curseforge/client.hpp"
#include "core/api/modrinth/client.hpp"
#include "core/crypto/digest.hpp"
#include "core/export/bom_reader.hpp"
#include "tests/fixtures/canned_upstream.hpp"
#include "tests/fixtures/saves_counter.hpp"
#include "tests/fixtures/zip_builder.hpp"
#include "tests/server/log_capture.hpp"
#include "tests/server/web/controllers/openssl_bom_check.hpp"
#include "tests/server/web/controllers/instances/instances_world.hpp"

namespace dravik::tests {
namespace {

using namespace instances_test;

constexpr std::string_view kBackupMessage =
    "backupFrequency must be one of off, daily, weekly, monthly and backupTime must be in HH:MM 24-hour format";

// Two instances: "Alpha" (fabric 0.15.0 on 1.20.1) and "Beta" (vanilla).
class InstancesUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world.serve();
    alpha = world.create(R"({"name":"Alpha","mcVersion":"1.20.1","loaderType":"fabric","loaderVersion":"0.15.0"})");
    beta = world.create(R"({"name":"Beta","mcVersion":"1.21","loaderType":"vanilla"})");
  }

  InstanceReply update(const std::string& body, const std::string& method = "PATCH", const std::string& suffix = "") {
    return world.send(method, "/api/instances/" + alpha + suffix, body);
  }
  core::model::InstanceConfig record() { return *world.instances().get_instance(alpha); }

  InstancesWorld world;
  std::string alpha;
  std::string beta;
};

TEST_F(InstancesUpdateTest, EveryMethodOnBothPathsAppliesTheGroupsAndAnswersTheView) {
  struct Case {
    std::string method;
    std::string suffix;
  };
  const std::vector<Case> cases = {{"PATCH", ""}, {"PUT", ""}, {"POST", ""},
                                   {"PATCH", "/settings"}, {"PUT", "/settings"}, {"POST", "/settings"}};
  int retention = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + c.suffix);
    const auto reply = update(R"({"backupRetention":)" + std::to_string(retention) + "}", c.method, c.suffix);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json()["backupRetention"], retention);
    EXPECT_EQ(record().backup_retention, retention);
    ++retention;
  }
}

TEST_F(InstancesUpdateTest, AppliesEachGroupAsStored) {
  LogCapture log;
  const auto reply = update(R"({"serverTitle":"  Renamed  ","javaArgs":"-Xmx3G","autoStartServer":true,)"
                            R"("backupRetention":-3,"backupFrequency":" daily ","backupTime":" 7:05",)"
                            R"("externalPort":25600,"idleShutdownEnabled":true,"idleShutdownMinutes":500,)"
                            R"("mcVersion":"1.20.1","loaderType":"fabric","loaderVersion":"0.15.0"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto view = reply.json();
  EXPECT_EQ(view["name"], "Renamed");
  EXPECT_EQ(view["javaArgs"], "-Xmx3G");
  EXPECT_EQ(view["autoStart"], true);
  EXPECT_EQ(view["backupRetention"], -3);
  EXPECT_EQ(view["backupFrequency"], "daily");
  EXPECT_EQ(view["backupTime"], "07:05");
  EXPECT_EQ(view["externalMcPort"], 25600);
  EXPECT_EQ(view["idleShutdownEnabled"], true);
  EXPECT_EQ(view["idleShutdownMinutes"], 60);
  EXPECT_EQ(view["modLoader"], (nlohmann::json{{"type", "fabric"}, {"version", "0.15.0"}}));
  EXPECT_FALSE(view.contains("updatedCount"));
  const auto stored = nlohmann::json::parse(read_file(world.folder(alpha) / "instance.json"));
  EXPECT_EQ(stored["backupTime"], "07:05");
  EXPECT_EQ(stored["backupFrequency"], "daily");
  EXPECT_EQ(stored["name"], "Renamed");
  EXPECT_NE(log.lines().find("Instance 'Alpha' backup schedule -> daily at 07:05"), std::string::npos) << log.lines();
}

TEST_F(InstancesUpdateTest, SmallValuesFollowTheRegistryRules) {
  struct Case {
    std::string body;
    std::string key;
    nlohmann::json shown;
  };
  const auto port = record().external_mc_port;
  const std::vector<Case> cases = {
      {R"({"idleShutdownMinutes":0})", "idleShutdownMinutes", 1},
      {R"({"idleShutdownMinutes":500})", "idleShutdownMinutes", 60},
      {R"({"idleShutdownMinutes":30})", "idleShutdownEnabled", false},
      {R"({"javaArgs":""})", "javaArgs", "-Xms2G -Xmx4G"},
      {R"({"externalPort":0})", "externalMcPort", port},
      {R"({"externalPort":-5})", "externalMcPort", port},
      {R"({"backupTime":""})", "backupTime", "02:00"},
      {R"({"backupFrequency":"  ","backupTime":"23:59"})", "backupFrequency", "off"},
      {R"({"name":"   "})", "name", "Alpha"},
      {R"({"mcVersion":"  "})", "minecraftVersion", "1.20.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = update(c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json()[c.key], c.shown);
  }
}

TEST_F(InstancesUpdateTest, RefusalsAnswerTheirTextAndChangeNothing) {
  struct Case {
    std::string body;
    int status;
    std::string text;
    bool prefix = false;
  };
  const std::string allowed = "forge, neoforge, fabric, quilt, vanilla";
  const std::string beta_port = std::to_string(world.instances().get_instance(beta)->external_mc_port);
  const std::string beta_internal = std::to_string(world.instances().get_instance(beta)->internal_mc_port);
  const std::vector<Case> cases = {
      // A fine first group never hides a later group's refusal.
      {R"({"externalPort":25601,"autoStart":true,"loaderType":"paper"})", 400,
       "Invalid loaderType 'paper'. Allowed loaders: " + allowed},
      {R"({"externalPort":70000})", 400, "Port must be between 1 and 65535"},
      {R"({"externalPort":)" + beta_port + "}", 409, "Port " + beta_port + " is already used by instance 'Beta'"},
      {R"({"externalPort":)" + beta_internal + "}", 409,
       "Port " + beta_internal + " is already used internally by instance 'Beta'"},
      {R"({"backupFrequency":"Daily"})", 400, std::string(kBackupMessage)},
      {R"({"autoStart":true,"backupTime":"24:00"})", 400, std::string(kBackupMessage)},
      {R"({"backupTime":"7.30"})", 400, std::string(kBackupMessage)},
      {R"({"backupRetention":4,"javaArgs":"-javaagent:evil.jar"})", 400,
       std::string(core::model::kInvalidJavaArgsMessage)},
      {R"({"serverProperties":{"motd":"a\nb"},"autoStart":true})", 400,
       "Property values must not contain line breaks."},
      {R"({"serverProperties":{"bad key":"x"}})", 400, "Property key \"bad key\"", true},
      {R"({"mcVersion":"1.20.1/../x"})", 400,
       "mcVersion must be 1-64 characters of letters, digits, '.', '-', '_' and '+'"},
      {R"({"loaderVersion":" 0.15.0"})", 400,
       "loaderVersion must be 1-64 characters of letters, digits, '.', '-', '_' and '+'"},
      // The body reader's refusals.
      {R"({"name":"A","serverTitle":"B"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `name`", true},
      {R"({"modLoaderType":"forge","loaderType":"forge"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `loaderType`", true},
      {R"({"externalPort":null})", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: null, expected i32", true},
      {R"({"externalPort":25600.5})", 422, "Failed to deserialize the JSON body into the target type: ", true},
      {R"({"idleShutdownMinutes":-1})", 422, "Failed to deserialize the JSON body into the target type: ", true},
  };
  const auto before = world.disk();
  const auto record_before = record();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = update(c.body);
    EXPECT_EQ(reply.status, c.status);
    if (c.prefix) {
      EXPECT_TRUE(reply.body.starts_with(c.text)) << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.text);
    }
    EXPECT_EQ(world.disk(), before);
    EXPECT_EQ(record(), record_before);
  }
}

TEST_F(InstancesUpdateTest, AVersionOrLoaderChangeStoresItAndAnswersTheModReport) {
  struct Case {
    std::string body;
    std::string key;  // of the instance view
    nlohmann::json stored;
  };
  const std::vector<Case> cases = {
      {R"({"autoStart":true,"mcVersion":"1.21"})", "minecraftVersion", "1.21"},
      {R"({"mcVersion":" 1.20.1"})", "minecraftVersion", "1.20.1"},  // a leading space counts as a change
      {R"({"loaderType":"FABRIC"})", "modLoader", {{"type", "fabric"}, {"version", "0.15.0"}}},
      {R"({"loaderVersion":"0.16.0"})", "modLoader", {{"type", "fabric"}, {"version", "0.16.0"}}},
      {R"({"modLoaderType":"vanilla","modLoaderVersion":""})", "modLoader", {{"type", "vanilla"}, {"version", ""}}},
      {R"({"minecraftVersion":"1.21.1","loaderType":"quilt"})", "modLoader", {{"type", "quilt"}, {"version", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = update(c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto answer = reply.json();
    EXPECT_EQ(answer["updatedCount"], 0);
    EXPECT_EQ(answer["incompatibleCount"], 0);
    EXPECT_EQ(answer["updatedMods"], nlohmann::json::array());
    EXPECT_EQ(answer["incompatibleMods"], nlohmann::json::array());
    EXPECT_EQ(answer["instance"][c.key], c.stored);
    const auto manifest = core::export_::parse_bom_json(read_file(world.folder(alpha) / "bom.json"));
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(manifest->minecraft_version, answer["instance"]["minecraftVersion"]);
  }
}

// An instance with a Modrinth mod and a jar of its own, whose game version
// changes over HTTP; the platforms are a CannedUpstream.
class InstancesVersionChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world.prepare_state([this](server::AppState& state) {
      state.curseforge_api_key = "test-key";
      state.modrinth = std::make_shared<const core::api::modrinth::Client>(
          upstream.routed(core::api::modrinth::Client::default_options()));
      state.curseforge = std::make_shared<const core::api::curseforge::Client>(
          "test-key", upstream.routed(core::api::curseforge::Client::default_options()));
      state.outgoing_client = std::make_shared<core::net::HttpClient>(upstream.client_options());
    });
    world.serve();
    alpha = world.create(R"({"name":"Alpha","mcVersion":"1.20.1","loaderType":"fabric","loaderVersion":"0.15.0"})");
  }

  tests::CannedUpstream upstream;  // outlives the world whose clients reach it
  InstancesWorld world;
  std::string alpha;
};

TEST_F(InstancesVersionChangeTest, TheReplyNamesUpdatedAndUnverifiedModsAndTheManifestVerifies) {
  const std::string new_jar =
      tests::build_zip({{"fabric.mod.json", R"({"schemaVersion":1,"id":"aaa","version":"2.0","name":"Triple A"})"}});
  nlohmann::json file{{"hashes", {{"sha1", core::crypto::sha1_hex(new_jar)}}},
                      {"url", "https://cdn.modrinth.com/data/AAA/versions/v2/aaa-2.0.jar"},
                      {"filename", "aaa-2.0.jar"},
                      {"primary", true}};
  upstream.put("/v2/project/AAA/version",
               nlohmann::json::array({{{"id", "v2"}, {"project_id", "AAA"}, {"files", {file}}}}).dump());
  upstream.put("/data/AAA/versions/v2/aaa-2.0.jar", new_jar);
  const auto mods = world.folder(alpha) / "mods";
  std::filesystem::create_directories(mods);
  std::ofstream(mods / "aaa-1.0.jar") << "old jar";
  std::ofstream(mods / "custom.jar") << "the administrator's own";
  ASSERT_TRUE(world.bom_store(alpha)->update([](core::export_::BillOfMaterials& bom) {
    core::export_::ModEntry modrinth_row;
    modrinth_row.filename = "aaa-1.0.jar";
    modrinth_row.id = "AAA";
    modrinth_row.origin = "modrinth";
    core::export_::ModEntry custom_row;
    custom_row.filename = "custom.jar";
    custom_row.origin = "direct";
    bom.mods = {modrinth_row, custom_row};
    return true;
  }));

  const auto reply = world.send("PATCH", "/api/instances/" + alpha, R"({"mcVersion":"1.21.4"})");

  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto answer = reply.json();
  EXPECT_EQ(answer["updatedCount"], 1);
  EXPECT_EQ(answer["incompatibleCount"], 1);
  EXPECT_EQ(answer["updatedMods"], nlohmann::json::array({"aaa-2.0.jar"}));
  EXPECT_EQ(answer["incompatibleMods"], nlohmann::json::array({"custom.jar"}));
  EXPECT_EQ(answer["instance"]["minecraftVersion"], "1.21.4");
  EXPECT_EQ(answer["instance"]["id"], alpha);
  EXPECT_FALSE(std::filesystem::exists(mods / "aaa-1.0.jar"));
  EXPECT_EQ(read_file(mods / "aaa-2.0.jar"), new_jar);
  EXPECT_EQ(read_file(mods / "custom.jar"), "the administrator's own");

  const auto manifest = core::export_::parse_bom_json(read_file(world.folder(alpha) / "bom.json"));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->minecraft_version, "1.21.4");
  ASSERT_EQ(manifest->mods.size(), 2u);
  EXPECT_EQ(manifest->mods[0].filename, "custom.jar");
  EXPECT_EQ(manifest->mods[0].warning_message, "Unverified for MC 1.21.4 (fabric)");
  EXPECT_EQ(manifest->mods[1].filename, "aaa-2.0.jar");
  tests::TempDir scratch;
  EXPECT_TRUE(tests::openssl_verifies(*manifest, scratch));
}

TEST_F(InstancesUpdateTest, AnUnknownIdIsNotFoundAndCreatesNothing) {
  const auto before = world.disk();
  for (const std::string body : {"{}", R"({"serverProperties":{"motd":"x"}})", R"({"autoStart":true})"}) {
    const auto reply = world.send("PATCH", "/api/instances/ghost", body);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "Instance not found: ghost");
  }
  EXPECT_EQ(world.disk(), before);
  EXPECT_FALSE(fs::exists(world.folder("ghost")));
}

TEST_F(InstancesUpdateTest, ServerPropertiesReplaceInPlaceAndAppendNewKeys) {
  world.registry().dir().write("instances/" + alpha + "/server/server.properties",
                               "#Minecraft server properties\r\nmotd = Old\r\n\r\npvp=true\r\n");
  const auto reply = update(R"({"serverProperties":{"motd":"New","b-new":"2","a-new":"1"}})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(read_file(world.server_file(alpha, "server.properties")),
            "#Minecraft server properties\nmotd=New\n\npvp=true\na-new=1\nb-new=2");
  const auto empty_map = update(R"({"serverProperties":{}})");
  EXPECT_EQ(empty_map.status, 200);
  EXPECT_EQ(read_file(world.server_file(alpha, "server.properties")),
            "#Minecraft server properties\nmotd=New\n\npvp=true\na-new=1\nb-new=2");
}

TEST_F(InstancesUpdateTest, ARequestOfManyGroupsSavesTheRecordOnce) {
  tests::SavesCounter saves(world.folder(alpha), "instance.json");
  ASSERT_TRUE(saves.watching());
  struct Case {
    std::string body;
    int saves;
  };
  const std::vector<Case> cases = {
      {R"({"externalPort":25601,"autoStart":true,"backupRetention":4,"backupFrequency":"weekly","backupTime":"03:30",)"
       R"("idleShutdownEnabled":true,"idleShutdownMinutes":5,"serverProperties":{"motd":"m"},)"
       R"("serverTitle":"Many","javaArgs":"-Xmx3G","mcVersion":"1.20.4"})",
       1},
      {R"({"serverProperties":{"motd":"only the properties"}})", 0},
      {R"({"backupRetention":5})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = update(c.body, "PUT");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(saves.take(), c.saves);
  }
  const auto stored = nlohmann::json::parse(read_file(world.folder(alpha) / "instance.json"));
  EXPECT_EQ(stored["name"], "Many");
  EXPECT_EQ(stored["externalMcPort"], 25601);
  EXPECT_EQ(stored["backupRetention"], 5);
  EXPECT_EQ(stored["minecraftVersion"], "1.20.4");
}

TEST_F(InstancesUpdateTest, AGroupFailingAfterOthersNamesWhatWasApplied) {
  // The server folder's place is taken by a file, so the properties cannot
  // be written after the earlier groups; the later ones are not applied.
  fs::remove_all(world.folder(alpha) / "server");
  world.registry().dir().write("instances/" + alpha + "/server", "not a folder");
  const std::string before = read_file(world.folder(alpha) / "instance.json");
  tests::SavesCounter saves(world.folder(alpha), "instance.json");
  const auto reply = update(R"({"autoStart":true,"backupRetention":3,"serverProperties":{"motd":"x"},)"
                            R"("serverTitle":"Later","javaArgs":"-Xmx3G","mcVersion":"1.20.4"})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(reply.body.ends_with(" (already applied: autoStart, backupRetention)")) << reply.body;
  EXPECT_EQ(saves.take(), 1);
  for (const auto& stored : {record(), *core::model::read_instance_config(read_file(world.folder(alpha) / "instance.json"))}) {
    EXPECT_EQ(stored.auto_start, true);
    EXPECT_EQ(stored.backup_retention, 3);
    EXPECT_EQ(stored.name, "Alpha");
    EXPECT_EQ(stored.minecraft_version, "1.20.1");
    EXPECT_NE(stored.java_args, "-Xmx3G");
  }
  EXPECT_NE(read_file(world.folder(alpha) / "instance.json"), before);

  // Failing first, it leaves the record's file as it was.
  const std::string kept = read_file(world.folder(alpha) / "instance.json");
  const auto first = update(R"({"serverProperties":{"motd":"x"},"serverTitle":"Later"})");
  EXPECT_EQ(first.status, 500);
  EXPECT_EQ(first.body.find("already applied"), std::string::npos) << first.body;
  EXPECT_EQ(saves.take(), 0);
  EXPECT_EQ(read_file(world.folder(alpha) / "instance.json"), kept);
}

// Two updates of different groups at once: each starts from the record as
// the other left it, so neither loses the other's change.
TEST_F(InstancesUpdateTest, ConcurrentUpdatesOfDifferentGroupsBothLand) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> ready{0};
    const auto send_when_both_ready = [&](std::string body) {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      return update(body, "PUT");
    };
    const std::string name = fmt::format("Round {}", round);
    InstanceReply first;
    std::thread other([&] {
      first = send_when_both_ready(fmt::format(R"({{"backupRetention":{},"autoStart":{}}})", round, round % 2 == 0));
    });
    const InstanceReply second =
        send_when_both_ready(fmt::format(R"({{"serverTitle":"{}","idleShutdownMinutes":{}}})", name, round + 1));
    other.join();
    ASSERT_EQ(first.status, 200) << first.body;
    ASSERT_EQ(second.status, 200) << second.body;
    const auto stored = nlohmann::json::parse(read_file(world.folder(alpha) / "instance.json"));
    EXPECT_EQ(stored["backupRetention"], round);
    EXPECT_EQ(stored["autoStart"], round % 2 == 0);
    EXPECT_EQ(stored["name"], name);
    EXPECT_EQ(stored["idleShutdownMinutes"], round + 1);
    EXPECT_EQ(record().name, name);
    EXPECT_EQ(record().backup_retention, round);
  }
}

// Two edits of one instance at once, one changing the backup frequency and
// the other its time: each is applied to the record as the other left it.
TEST_F(InstancesUpdateTest, ConcurrentEditsOfTheScheduleBothLand) {
  const std::string_view frequencies[] = {"daily", "weekly", "monthly"};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string frequency(frequencies[round % 3]);
    const std::string time = fmt::format("{:02}:{:02}", round, round + 1);
    std::atomic<int> ready{0};
    const auto send_when_both_ready = [&](std::string body) {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      return update(body, "PUT");
    };
    InstanceReply frequency_reply;
    std::thread other([&] {
      frequency_reply = send_when_both_ready(fmt::format(R"({{"backupFrequency":"{}"}})", frequency));
    });
    const InstanceReply time_reply = send_when_both_ready(fmt::format(R"({{"backupTime":"{}"}})", time));
    other.join();
    ASSERT_EQ(frequency_reply.status, 200) << frequency_reply.body;
    ASSERT_EQ(time_reply.status, 200) << time_reply.body;
    EXPECT_EQ(record().backup_frequency, frequency);
    EXPECT_EQ(record().backup_time, time);
    const auto stored = nlohmann::json::parse(read_file(world.folder(alpha) / "instance.json"));
    EXPECT_EQ(stored["backupFrequency"], frequency);
    EXPECT_EQ(stored["backupTime"], time);
  }
}

}  // namespace
}  // namespace dravik::tests
