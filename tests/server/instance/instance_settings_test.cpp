/*
 * Tests changes to stored instance settings: single setters, batches, reloads after a restore, and
 * setters that race with creation or deletion. Every test starts from two registered instances,
 * alpha and beta, and a binder that records the rebind calls it gets. A change shows up in the
 * returned config, the registry and instance.json, and the tests compare these because they have
 * to agree. A change that is refused or cannot be saved must leave the registry and the file as
 * they were and reach neither the binder nor the rename hook.
 */
#include "server/instance/instance_settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <thread>

#include "server/instance/instance_creation.hpp"
#include "server/instance/eula.hpp"
#include "server/instance/instance_deletion.hpp"
#include "server/instance/settings_batch.hpp"
#include "core/model/jvm_args.hpp"
#include "tests/fixtures/saves_counter.hpp"
#include "tests/fixtures/text_checks.hpp"
#include "tests/server/instance/registry_fixture.hpp"
#include "tests/server/log_capture.hpp"

namespace dravik::server::instance {
namespace {

using tests::read_file;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port cases below count on these numbers: alpha has 25700 and 25570, beta has 25701 and
    // 25571.
    fixture_.write_record("alpha", R"({"id": "alpha", "name": "Alpha", "internalMcPort": 25700, "externalMcPort": 25570})");
    fixture_.write_record("beta", R"({"id": "beta", "name": "Beta", "internalMcPort": 25701, "externalMcPort": 25571})");
    manager_ = fixture_.open();
    ASSERT_TRUE(manager_);
    binder_ = std::make_shared<tests::RecordingBinder>();
    manager_->set_port_binder(binder_);
  }

  // Parses the file afresh, so it shows what the next start-up would read. An unreadable record
  // fails the test but still returns a default config, because the ASSERT macros cannot be used in
  // a function that returns a value.
  InstanceConfig on_disk(const std::string& id) const {
    auto config = core::model::read_instance_config(read_file(fixture_.instances() / id / "instance.json"));
    EXPECT_TRUE(config);
    return config ? *config : InstanceConfig{};
  }

  tests::RegistryFixture fixture_;
  std::shared_ptr<InstanceManager> manager_;
  std::shared_ptr<tests::RecordingBinder> binder_;
};

TEST_F(SettingsTest, ExternalPortRulesAndMessages) {
  struct Case {
    std::string id;
    std::int32_t port;
    InstanceError::Kind kind;
    std::string message;
  };
  // The first case also has a port out of range, which shows that the instance is looked up before
  // the port is checked. An instance's own internal port is refused as its external one, just like
  // a neighbour's.
  const Case cases[] = {
      {"gamma", 70000, InstanceError::Kind::NotFound, "Instance not found: gamma"},
      {"alpha", 70000, InstanceError::Kind::Invalid, "Port must be between 1 and 65535"},
      {"alpha", 0, InstanceError::Kind::Invalid, "Port must be between 1 and 65535"},
      {"alpha", 25571, InstanceError::Kind::Conflict, "Port 25571 is already used by instance 'Beta'"},
      {"alpha", 25701, InstanceError::Kind::Conflict, "Port 25701 is already used internally by instance 'Beta'"},
      {"alpha", 25700, InstanceError::Kind::Conflict, "Port 25700 is already used internally by instance 'Alpha'"},
      {"alpha", 25564, InstanceError::Kind::Conflict, "Port 25564 is used by the panel itself"},
      {"alpha", 25566, InstanceError::Kind::Conflict, "Port 25566 is used by the panel itself"},
  };
  for (const auto& [id, port, kind, message] : cases) {
    // The check and the setter must refuse with the same kind and message. The setter returns a
    // config on success, so only its error is carried over into the common result type.
    for (bool check_only : {true, false}) {
      std::expected<void, InstanceError> result;
      if (check_only) {
        result = check_external_port(*manager_, id, port);
      } else if (auto changed = set_external_port(*manager_, id, port); !changed) {
        result = std::unexpected(changed.error());
      }
      ASSERT_FALSE(result) << port;
      EXPECT_EQ(result.error().kind, kind) << port;
      EXPECT_EQ(result.error().message, message);
    }
  }
  EXPECT_EQ(on_disk("alpha").external_mc_port, 25570);
  EXPECT_TRUE(binder_->calls().empty());
}

TEST_F(SettingsTest, ExternalPortChangeSavesRebindsAndLogs) {
  tests::LogCapture log;
  ASSERT_TRUE(check_external_port(*manager_, "alpha", 25580));
  EXPECT_EQ(on_disk("alpha").external_mc_port, 25570);  // a check changes nothing

  // 25580 comes twice: the port an instance already has is no conflict with itself, and setting it
  // again still causes a second rebind.
  for (std::int32_t port : {25580, 25580, 25565}) {
    auto changed = set_external_port(*manager_, "alpha", port);
    ASSERT_TRUE(changed) << port << ": " << changed.error().message;
    EXPECT_EQ(changed->external_mc_port, port);
    EXPECT_EQ(manager_->get_instance("alpha")->external_mc_port, port);
    EXPECT_EQ(on_disk("alpha").external_mc_port, port);
  }
  ASSERT_TRUE(set_external_port(*manager_, "beta", 25565));  // the public port may be shared
  EXPECT_EQ(binder_->calls(), (std::vector<std::string>{"rebind alpha 25580", "rebind alpha 25580",
                                                        "rebind alpha 25565", "rebind beta 25565"}));
  EXPECT_TRUE(tests::contains(log.lines(), "INFO dravik_server::instance: Instance 'Alpha' external port -> 25580\n"));
}

TEST_F(SettingsTest, LaunchSettingsFilterAndCheckJavaArgs) {
  // Blank arguments turn into the default heap flags. Other accepted arguments are stored as
  // given, in their order, and no heap flags are added to a line that has none.
  const std::pair<std::string_view, std::string_view> stored[] = {
      {"  ", "-Xms2G -Xmx4G"},
      {"-Dfile.encoding=UTF-8", "-Dfile.encoding=UTF-8"},
      {"-XX:+UseG1GC -Xmx4G -Xms2G", "-XX:+UseG1GC -Xmx4G -Xms2G"},
  };
  for (const auto& [given, expected] : stored) {
    auto changed = validate_launch_settings(*manager_, "alpha", {std::nullopt, std::string(given)});
    ASSERT_TRUE(changed) << given;
    EXPECT_EQ(changed->java_args, expected);
    EXPECT_EQ(on_disk("alpha").java_args, expected);
  }
  // Set only now, after the accepted cases. On a host with 8 GiB the limit is 6.5 GB, so a heap of
  // 8 GiB is refused.
  fixture_.set_host_memory(8 * tests::kGiB);
  auto heavy = validate_launch_settings(*manager_, "alpha", {std::nullopt, "-Xmx8G"});
  ASSERT_FALSE(heavy);
  EXPECT_EQ(heavy.error().message, "Requested heap (8.0 GB) exceeds host safe limit (6.5 GB)");
}

TEST_F(SettingsTest, RefusedJavaArgsKeepTheOldNameAndCallNoHook) {
  std::vector<std::string> renames;
  manager_->set_rename_hook([&](const std::string& id, const std::string& name) { renames.push_back(id + "=" + name); });
  // Name and arguments arrive in one call; the name alone would be fine, but the refused arguments
  // must hold it back too.
  auto refused = validate_launch_settings(*manager_, "alpha", {"New name", "-javaagent:x.jar"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, core::model::kInvalidJavaArgsMessage);
  EXPECT_EQ(manager_->get_instance("alpha")->name, "Alpha");
  EXPECT_EQ(on_disk("alpha").name, "Alpha");
  EXPECT_TRUE(renames.empty());

  ASSERT_TRUE(validate_launch_settings(*manager_, "alpha", {"  Renamed  ", std::nullopt}));
  // A blank name succeeds and changes nothing, so the hook has heard of one rename after two
  // calls. The call before it shows that blanks around a name are trimmed.
  ASSERT_TRUE(validate_launch_settings(*manager_, "alpha", {" ", std::nullopt}));
  EXPECT_EQ(manager_->get_instance("alpha")->name, "Renamed");
  EXPECT_EQ(on_disk("alpha").name, "Renamed");
  EXPECT_EQ(renames, std::vector<std::string>{"alpha=Renamed"});
}

TEST_F(SettingsTest, SmallSettersStoreTheirValues) {
  tests::LogCapture log;
  ASSERT_TRUE(set_auto_start(*manager_, "alpha", true));
  EXPECT_TRUE(on_disk("alpha").auto_start);
  // The retention has no lower bound here: a negative number is stored and logged as it is.
  ASSERT_TRUE(set_backup_retention(*manager_, "alpha", -5));
  EXPECT_EQ(on_disk("alpha").backup_retention, -5);
  EXPECT_TRUE(tests::contains(log.lines(), "Instance 'Alpha' backup retention -> -5\n"));

  // Each row builds on what the row before it stored, and nullopt leaves a value alone. Minutes
  // are clamped to 1 to 60: 0 becomes 1, then 90 becomes 60 while enabled stays true. The third
  // row only switches off, the last only sets 30.
  const std::tuple<std::optional<bool>, std::optional<std::uint32_t>, bool, std::uint32_t> idle[] = {
      {true, 0, true, 1}, {std::nullopt, 90, true, 60}, {false, std::nullopt, false, 60}, {std::nullopt, 30, false, 30}};
  for (const auto& [enabled, minutes, stored_enabled, stored_minutes] : idle) {
    auto changed = set_idle_shutdown(*manager_, "alpha", enabled, minutes);
    ASSERT_TRUE(changed);
    EXPECT_EQ(on_disk("alpha").idle_shutdown_enabled, stored_enabled);
    EXPECT_EQ(on_disk("alpha").idle_shutdown_minutes, stored_minutes);
  }
  EXPECT_TRUE(tests::contains(log.lines(), "Instance 'Alpha' idle shutdown -> enabled=true, 1 minutes\n"));

  ASSERT_TRUE(set_backup_schedule(*manager_, "alpha", "weekly", "23:59"));
  EXPECT_EQ(on_disk("alpha").backup_frequency, "weekly");
  // One unknown frequency, then times with an hour past 23, a missing leading zero, a minute past
  // 59 and a wrong separator.
  for (const auto& [frequency, time] : std::vector<std::pair<std::string, std::string>>{
           {"hourly", "02:00"}, {"daily", "24:00"}, {"daily", "2:00"}, {"daily", "02:60"}, {"daily", "02-00"}}) {
    EXPECT_FALSE(set_backup_schedule(*manager_, "alpha", frequency, time)) << frequency << " " << time;
  }
  // Still the time of the last accepted call, so no refused pair was stored in part.
  EXPECT_EQ(on_disk("alpha").backup_time, "23:59");

  auto missing = set_auto_start(*manager_, "gamma", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Instance not found: gamma");
}

// A batch saves once, with the changes made before a refused one; the port
// binder and the rename hook hear only of saved changes.
TEST_F(SettingsTest, ABatchSavesOnceWithTheChangesBeforeARefusal) {
  std::vector<std::string> renames;
  manager_->set_rename_hook([&](const std::string& id, const std::string& name) { renames.push_back(id + "=" + name); });
  // Starts watching before the batch opens, so that a save made too early would be counted. take()
  // gives the saves since the previous take().
  tests::SavesCounter saves(fixture_.instances() / "alpha", "instance.json");
  ASSERT_TRUE(saves.watching());
  {
    auto batch = SettingsBatch::open(*manager_, "alpha");
    ASSERT_TRUE(batch);
    ASSERT_TRUE(batch->external_port(25590));
    batch->auto_start(true);
    ASSERT_TRUE(batch->launch_settings({"Renamed", std::nullopt}));
    // A refusal does not end the batch: the three changes accepted earlier stay pending and can
    // still be committed.
    ASSERT_FALSE(batch->backup_schedule("hourly", std::nullopt));
    // The valid name in this call is dropped along with its refused arguments, so "Renamed"
    // remains the pending name.
    ASSERT_FALSE(batch->launch_settings({"Not this", "-javaagent:x.jar"}));
    EXPECT_EQ(saves.take(), 0);
    // Pending changes stay inside the batch; until the commit the registry still answers with the
    // old port.
    EXPECT_EQ(manager_->get_instance("alpha")->external_mc_port, 25570);
    ASSERT_TRUE(batch->commit());
  }
  EXPECT_EQ(saves.take(), 1);
  const auto stored = on_disk("alpha");
  EXPECT_EQ(stored.external_mc_port, 25590);
  EXPECT_TRUE(stored.auto_start);
  EXPECT_EQ(stored.name, "Renamed");
  // The refused schedule left no trace, so the frequency is still the default.
  EXPECT_EQ(stored.backup_frequency, InstanceConfig{}.backup_frequency);
  EXPECT_EQ(manager_->get_instance("alpha")->name, "Renamed");
  EXPECT_EQ(renames, std::vector<std::string>{"alpha=Renamed"});
  EXPECT_EQ(binder_->calls(), std::vector<std::string>{"rebind alpha 25590"});

  // Dropped without a commit: nothing saved, nothing heard, the port free again.
  {
    // Asks for a port and a name that are both acceptable, so that only the missing commit can
    // keep them from being stored.
    auto batch = SettingsBatch::open(*manager_, "alpha");
    ASSERT_TRUE(batch);
    ASSERT_TRUE(batch->external_port(25591));
    ASSERT_TRUE(batch->launch_settings({"Dropped", std::nullopt}));
  }
  EXPECT_EQ(saves.take(), 0);
  EXPECT_EQ(renames.size(), 1U);
  // Beta can take 25591 only if the dropped batch holds no claim on it.
  EXPECT_TRUE(set_external_port(*manager_, "beta", 25591));
}

TEST_F(SettingsTest, FailedSaveLeavesTheRegistryUnchanged) {
  {
    // The record does not fit within the limit, so the save fails and the setter reports an Io
    // error. The registry may take the new value only after a successful save, otherwise it would
    // differ from the file.
    tests::FileSizeLimit limit(64);
    auto failed = set_auto_start(*manager_, "alpha", true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, InstanceError::Kind::Io);
  }
  EXPECT_FALSE(manager_->get_instance("alpha")->auto_start);
}

// The start-up scan loads a folder only under the id its record holds, so
// the record is saved back under the requested id whatever the file says.
TEST_F(SettingsTest, ReloadKeepsTheRequestedIdOnDisk) {
  // Three forms of the id member: another id, an empty one, and none at all. In the format string
  // the doubled brace yields the opening brace of the JSON object, and the remaining {} takes the
  // member.
  for (const char* stored : {R"("id": "other", )", R"("id": "", )", ""}) {
    SCOPED_TRACE(stored);
    fixture_.write_record("alpha", fmt::format(R"({{{}"name": "Restored", "internalMcPort": 25750}})", stored));
    auto reloaded = reload_instance_config(*manager_, "alpha");
    ASSERT_TRUE(reloaded) << reloaded.error().message;
    EXPECT_EQ(reloaded->id, "alpha");
    EXPECT_EQ(manager_->get_instance("alpha")->name, "Restored");
    // The id in the file must not add a second registry entry either.
    EXPECT_EQ(manager_->get_instance("other").error().kind, InstanceError::Kind::NotFound);
    EXPECT_EQ(on_disk("alpha"), *reloaded);
  }
  EXPECT_EQ(reload_instance_config(*manager_, "../beta").error().kind, InstanceError::Kind::NotFound);
}

// A restored folder without a usable record keeps the current one, written
// back, rather than a folder the next start-up would skip.
TEST_F(SettingsTest, ReloadWithoutAUsableRecordWritesTheCurrentOneBack) {
  // A copy taken before the first reload; every case has to end with exactly this config.
  const InstanceConfig current = *manager_->get_instance("alpha");
  const auto path = fixture_.instances() / "alpha" / "instance.json";
  struct Case {
    std::string name;
    std::optional<std::string> record;
    std::string warning;
    bool linked = false;  // the record lies outside, linked in its place
  } cases[] = {
      {"missing", std::nullopt, "Instance alpha keeps its current settings after the restore: the backup holds no "
                                "instance.json"},
      {"without a required member", R"({"id": "alpha"})",
       "Instance alpha keeps its current settings after the restore: its instance.json cannot be read: missing field"},
      {"not JSON", "{", "Instance alpha keeps its current settings after the restore: its instance.json cannot be read"},
      {"a link to a record outside",
       R"({"id": "alpha", "name": "Outside", "internalMcPort": 25790, "externalMcPort": 25590, "javaArgs": "-Xmx1M"})",
       "Instance alpha keeps its current settings after the restore: its instance.json is a link, which a restore "
       "never follows",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tests::LogCapture logs;
    // The round before left a written-back record here, and a symlink cannot be created over an
    // existing file. In the "missing" case this removal is the whole setup.
    std::filesystem::remove(path);
    const auto outside = fixture_.dir() / "outside.json";
    // The linked record is complete and would parse, so it is turned down for being a link and not
    // for its content.
    if (c.linked) {
      fixture_.dir().write("outside.json", *c.record);
      std::filesystem::create_symlink(outside, path);
    } else if (c.record) {
      fixture_.write_record("alpha", *c.record);
    }
    auto reloaded = reload_instance_config(*manager_, "alpha");
    ASSERT_TRUE(reloaded) << reloaded.error().message;
    EXPECT_EQ(*reloaded, current);
    EXPECT_EQ(*manager_->get_instance("alpha"), current);
    EXPECT_EQ(on_disk("alpha"), current);
    EXPECT_TRUE(tests::contains(logs.lines(), c.warning)) << logs.lines();
    // Writing back has to replace the link with a regular file. Writing through it would change
    // the file outside, which the next check compares with its original text.
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    if (c.linked) EXPECT_EQ(read_file(outside), *c.record);
  }
}

// A restored record may carry ports another instance took since the backup:
// the restored record gives way, the others keep theirs.
TEST_F(SettingsTest, ReloadRepairsClashingPortsOfTheRestoredRecordOnly) {
  // In order: free ports are kept; both of beta's ports are replaced; an external port equal to
  // beta's internal one is replaced alone; a panel port as the internal one is replaced while the
  // shared 25565 stays.
  struct Case {
    std::string record;
    std::int32_t internal, external;  // what the restored record ends with; 0: any new port
  } cases[] = {
      {R"({"id": "alpha", "name": "A", "internalMcPort": 25760, "externalMcPort": 25580})", 25760, 25580},
      {R"({"id": "alpha", "name": "A", "internalMcPort": 25701, "externalMcPort": 25571})", 0, 0},
      {R"({"id": "alpha", "name": "A", "internalMcPort": 25760, "externalMcPort": 25701})", 25760, 0},
      {R"({"id": "alpha", "name": "A", "internalMcPort": 25566, "externalMcPort": 25565})", 0, 25565},
  };
  for (const auto& c : cases) {
    fixture_.write_record("alpha", c.record);
    auto reloaded = reload_instance_config(*manager_, "alpha");
    ASSERT_TRUE(reloaded) << c.record << ": " << reloaded.error().message;
    const InstanceConfig beta = *manager_->get_instance("beta");
    EXPECT_EQ(beta.internal_mc_port, 25701) << c.record;
    EXPECT_EQ(beta.external_mc_port, 25571) << c.record;
    const InstanceConfig alpha = *manager_->get_instance("alpha");
    if (c.internal != 0) {
      EXPECT_EQ(alpha.internal_mc_port, c.internal) << c.record;
    }
    if (c.external != 0) {
      EXPECT_EQ(alpha.external_mc_port, c.external) << c.record;
    }
    // Covers the replaced ports, whose exact values the table leaves open: they may be neither
    // beta's two ports nor the panel's 25564 and 25566.
    for (std::int32_t taken : {25701, 25571, 25564, 25566}) {
      EXPECT_NE(alpha.internal_mc_port, taken) << c.record;
      EXPECT_NE(alpha.external_mc_port, taken) << c.record;
    }
    EXPECT_EQ(on_disk("alpha"), alpha) << c.record;  // saved when repaired
    ASSERT_FALSE(binder_->calls().empty()) << c.record;
    EXPECT_EQ(binder_->calls().back(), "rebind alpha " + std::to_string(alpha.external_mc_port));
  }
  // One rebind for each reload, including the first case, where no port needed repair.
  EXPECT_EQ(binder_->calls().size(), std::size(cases));
}

// Open console WebSockets hold the console, so a restore keeps it; its
// tracker takes the restored players.json, so the next join does not write
// the history from before the restore back.
TEST_F(SettingsTest, ReloadKeepsTheConsoleAndRereadsThePlayerHistory) {
  auto console = manager_->get_or_create_console("alpha");
  ASSERT_TRUE(console);
  (*console)->players().player_joined("Steve");
  const auto players = fixture_.instances() / "alpha" / "players.json";
  ASSERT_TRUE(tests::contains(read_file(players), "Steve"));

  // Overwrites the file behind the tracker's back, as a restore would; the tracker still has Steve
  // in memory at this point.
  fixture_.dir().write("instances/alpha/players.json",
                       R"([{"name": "Notch", "firstJoined": 7, "lastJoined": 9, "joinCount": 3}])");
  ASSERT_TRUE(reload_instance_config(*manager_, "alpha"));
  // Compares the handles, so a new console for the same id would fail here.
  EXPECT_EQ(manager_->find_console("alpha"), *console);
  EXPECT_EQ((*console)->players().history(), (std::vector<process::PlayerHistoryEntry>{{"Notch", 7, 9, 3}}));
  (*console)->players().player_joined("Alex");
  // Alex's join makes the tracker write its history again. Had it kept the old one, Steve would
  // return to the file and Notch would be gone.
  EXPECT_TRUE(tests::contains(read_file(players), "Notch"));
  EXPECT_FALSE(tests::contains(read_file(players), "Steve"));
}

TEST_F(SettingsTest, PropertyChangesAreCheckedByTheWritersRules) {
  EXPECT_TRUE(check_property_change("max-players", "20"));
  auto key = check_property_change("bad key", "1");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind, InstanceError::Kind::Invalid);
  // A line break in the value would end the motd line and turn the rest into a property of its
  // own, here server-port.
  EXPECT_FALSE(check_property_change("motd", "a\nserver-port=1"));
}

TEST_F(SettingsTest, ConcurrentPortChangesAndCreationsNeverShareAPort) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 30;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the rest
    // is shared by reference and outlives the joins.
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      // Fourteen ports for six threads make clashes frequent. The range leaves out 25565, which
      // instances may share and which the uniqueness check below would count as a clash.
      std::uniform_int_distribution<std::int32_t> port(25567, 25580);
      for (int round = 0; round < kRounds; ++round) {
        // Thread 0 creates an instance in rounds 0, 5, 10, 15, 20 and 25, six in all. Results are
        // ignored because a refused port change is normal here.
        if (t == 0 && round % 5 == 0) {
          (void)create_instance(*manager_, {"New", "1.21.1", "vanilla", "", std::nullopt, false});
        } else {
          (void)set_external_port(*manager_, t % 2 == 0 ? "alpha" : "beta", port(random));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::int32_t> ports;
  const auto all = manager_->list_instances();
  for (const auto& config : all) {
    // One set takes both kinds of port, so an internal port equal to some external one also counts
    // as a duplicate.
    EXPECT_TRUE(ports.insert(config.internal_mc_port).second) << config.internal_mc_port;
    EXPECT_TRUE(ports.insert(config.external_mc_port).second) << config.external_mc_port;
    EXPECT_EQ(on_disk(config.id), config);
  }
  // 2 + 30 / 5 = 8: each creation has to succeed despite the port changes around it.
  EXPECT_EQ(all.size(), 2u + kRounds / 5);
}

TEST_F(SettingsTest, SetterRacingADeleteNeverRecreatesTheInstance) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto created = create_instance(*manager_, {"Victim", "1.21.1", "vanilla", "", std::nullopt, false});
    ASSERT_TRUE(created);
    const std::string id = created->id;
    // Raised only after the delete has returned, so the setters run before, during and after it.
    // Their errors are ignored, as calls for a deleted instance are expected to fail.
    std::atomic<bool> stop{false};
    std::vector<std::thread> setters;
    for (int t = 0; t < 3; ++t) {
      setters.emplace_back([&, t] {
        while (!stop) {
          (void)set_auto_start(*manager_, id, t % 2 == 0);
          (void)write_eula_accepted(*manager_, id);
        }
      });
    }
    // Gives the setters a chance to start before the delete, without guaranteeing it; the repeated
    // attempts vary the timing.
    std::this_thread::yield();
    ASSERT_TRUE(delete_instance(*manager_, id));
    stop = true;
    // Joined before the checks, because a setter still running could write after them and go
    // unnoticed.
    for (auto& thread : setters) thread.join();
    EXPECT_FALSE(manager_->get_instance(id));
    // The setters write both the record and the EULA file, and neither may bring the folder back.
    EXPECT_FALSE(std::filesystem::exists(fixture_.instances() / id)) << "attempt " << attempt;
  }
}

}  // namespace
}  // namespace dravik::server::instance
