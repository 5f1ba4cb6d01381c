/*
 * Tests how a new instance gets its id, folder, ports and record, and that a creation which fails
 * gives all of them back. Each test opens a registry on a scratch folder with a recording binder
 * in place of real listeners, calls create_instance, and compares the result with the registry,
 * the disk, the binder's calls and the log. Ports are handed out in ascending order, so the exact
 * numbers expected here show whether an earlier reservation was released. The last test creates
 * from several threads at once.
 */
#include "server/instance/instance_creation.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/model/instance_id.hpp"
#include "server/instance/instance_folder.hpp"
#include "core/model/jvm_args.hpp"
#include "server/process/loopback_port.hpp"
#include "tests/fixtures/loopback_listener.hpp"
#include "tests/fixtures/text_checks.hpp"
#include "tests/server/instance/registry_fixture.hpp"
#include "tests/server/log_capture.hpp"

namespace dravik::server::instance {
namespace {

using tests::read_file;

// Counts the direct entries, files as well as folders, so a stray file would also show up.
std::size_t folder_count(const std::filesystem::path& folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

// Leaves the Java arguments unset, so creation falls back to its default of -Xms2G -Xmx4G. That
// default counts in the heap check too, which matters on hosts with little memory.
CreateInstanceRequest request(std::string name, std::string loader = "fabric", std::string loader_version = "0.16.9") {
  return CreateInstanceRequest{std::move(name), "1.21.1", std::move(loader), std::move(loader_version), std::nullopt,
                               false};
}

class CreateInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = fixture_.open();
    ASSERT_TRUE(manager_);
    binder_ = std::make_shared<tests::RecordingBinder>();
    // Has to come before the first creation, since each one asks the binder for its external port.
    manager_->set_port_binder(binder_);
  }

  tests::RegistryFixture fixture_;
  std::shared_ptr<InstanceManager> manager_;
  std::shared_ptr<tests::RecordingBinder> binder_;
};

TEST_F(CreateInstanceTest, ABlankNameIsAMissingOne) {
  for (const std::string name : {"", "   ", "\t\n"}) {
    auto created = create_instance(*manager_, request(name, "vanilla", ""));
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_EQ(created->name, "New Dravik Server") << "'" << name << "'";
    // Looks at the registry as well as the returned value, so that the default name is known to be
    // stored and not just reported.
    EXPECT_EQ(manager_->get_instance(created->id)->name, "New Dravik Server");
  }
}

TEST_F(CreateInstanceTest, FirstInstanceGetsTheFirstPortsAndBecomesActive) {
  tests::LogCapture log;
  auto first = create_instance(*manager_, request("Survival", "Fabric"));
  ASSERT_TRUE(first) << first.error().message;
  // Created instances get a short id of eight characters, unlike clones, which get a full UUID.
  EXPECT_EQ(first->id.size(), 8u);
  EXPECT_TRUE(core::model::is_valid_instance_id(first->id));
  EXPECT_EQ(first->internal_mc_port, 25700);
  EXPECT_EQ(first->external_mc_port, 25565);
  EXPECT_EQ(manager_->active_instance_id(), first->id);

  const auto folder = fixture_.instances() / first->id;
  EXPECT_TRUE(std::filesystem::is_directory(folder / "mods"));
  EXPECT_TRUE(std::filesystem::is_directory(folder / "server"));
  std::string text = read_file(folder / "instance.json");
  // The id differs from run to run. Swapping it for a fixed word lets the rest of the record be
  // compared exactly, key order and indentation included.
  text.replace(text.find(first->id), first->id.size(), "ID");
  EXPECT_EQ(text,
            "{\n"
            "  \"id\": \"ID\",\n"
            "  \"name\": \"Survival\",\n"
            "  \"minecraftVersion\": \"1.21.1\",\n"
            "  \"modLoader\": {\n"
            "    \"type\": \"fabric\",\n"
            "    \"version\": \"0.16.9\"\n"
            "  },\n"
            "  \"internalMcPort\": 25700,\n"
            "  \"externalMcPort\": 25565,\n"
            "  \"javaArgs\": \"-Xms2G -Xmx4G\",\n"
            "  \"autoStart\": false,\n"
            "  \"backupFrequency\": \"off\",\n"
            "  \"backupTime\": \"02:00\",\n"
            "  \"backupRetention\": 10,\n"
            "  \"idleShutdownEnabled\": false,\n"
            "  \"idleShutdownMinutes\": 5,\n"
            "  \"lastShutdownReason\": null\n"
            "}");

  // Vanilla in any letter case stores no loader at all, and the version sent with it is dropped
  // from the record. The log still shows both as requested.
  auto second = create_instance(*manager_, request("Creative", "VANILLA", "1.0"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->internal_mc_port, 25701);
  EXPECT_EQ(second->external_mc_port, 25567);  // 25566 is the panel's game port
  EXPECT_EQ(second->mod_loader, std::nullopt);
  EXPECT_EQ(manager_->active_instance_id(), first->id);
  EXPECT_EQ(manager_->get_instance(second->id), second);

  // Exactly one bind for each creation, in order of creation.
  EXPECT_EQ(binder_->calls(), (std::vector<std::string>{"bind " + first->id + " 25565", "bind " + second->id + " 25567"}));
  const std::string lines = log.lines();
  EXPECT_TRUE(tests::contains(lines, "INFO dravik_server::instance: Instance 'Survival' is now the active instance (first created)\n"));
  EXPECT_FALSE(tests::contains(lines, "Instance 'Creative' is now the active instance"));
  EXPECT_TRUE(tests::contains(lines, "Created instance 'Survival' (MC 1.21.1, loader Fabric, loader version 0.16.9, "
                              "internal port 25700, external port 25565)\n"));
  EXPECT_TRUE(tests::contains(lines, "Created instance 'Creative' (MC 1.21.1, loader VANILLA, loader version 1.0, "
                              "internal port 25701, external port 25567)\n"));
}

// An external port another program listens on is passed over; the public
// port, which the panel's own listener serves, is not.
TEST_F(CreateInstanceTest, ExternalPortsHeldByAnotherProgramArePassedOver) {
  // Marks these ports as taken in the recording binder; no real socket is opened.
  binder_->hold(25565);
  binder_->hold(25567);
  binder_->hold(25568);
  auto first = create_instance(*manager_, request("First"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->external_mc_port, 25565) << "the public port is shared, never probed";
  auto second = create_instance(*manager_, request("Second"));
  ASSERT_TRUE(second) << second.error().message;
  // 25565 is used by the first instance, 25566 by the panel, and 25567 and 25568 are held, so
  // 25569 is the first one free. The internal port advances by one only, as the retries concern
  // the external port.
  EXPECT_EQ(second->external_mc_port, 25569);
  EXPECT_EQ(second->internal_mc_port, 25701);
  auto third = create_instance(*manager_, request("Third"));
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(third->external_mc_port, 25570) << "nothing stays reserved for the ports passed over";
}

// So are internal ports another program listens on, found by the probe the
// panel installs once it serves (clones and imports reserve the same way).
TEST_F(CreateInstanceTest, InternalPortsHeldByAnotherProgramArePassedOver) {
  tests::LogCapture log;
  // Without a probe the registry knows only its own records and would hand out the held port.
  manager_->set_internal_port_probe(process::loopback_port_held);
  tests::LoopbackListener other_program;
  const std::int32_t held = other_program.port();
  // The record below is moved to held - 1, and this keeps that number above the external range,
  // where it could clash with a player-facing port.
  ASSERT_GT(held, kExternalPortMax + 1);
  // An instance just below the held port makes it the next candidate.
  auto below = create_instance(*manager_, request("Below"));
  ASSERT_TRUE(below) << below.error().message;
  ASSERT_TRUE(manager_->modify_instance(below->id, [&](InstanceConfig& record) -> std::expected<void, InstanceError> {
    record.internal_mc_port = held - 1;
    return {};
  }));

  auto next = create_instance(*manager_, request("Next"));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_NE(next->internal_mc_port, held);
  EXPECT_GT(next->internal_mc_port, held);
  // The replacement must itself be free, not merely different from the held port.
  EXPECT_FALSE(process::loopback_port_held(next->internal_mc_port));
  EXPECT_TRUE(tests::contains(
      log.lines(), fmt::format("Internal port {} is held by another program; choosing another", held)));
}

TEST_F(CreateInstanceTest, StoresRequestedJavaArgsAndAutoStart) {
  CreateInstanceRequest wanted = request("Tuned");
  wanted.java_args = "-Xmx6G -XX:+UseG1GC -Dfile.encoding=UTF-8";
  wanted.auto_start = true;
  auto created = create_instance(*manager_, wanted);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->java_args, "-Xmx6G -XX:+UseG1GC -Dfile.encoding=UTF-8");
  EXPECT_TRUE(created->auto_start);
}

// Each case fails for one reason: 32 GiB of host memory is ample wherever the loader or the
// arguments are at fault. Afterwards folders, binds and ports are checked together, because a
// refusal has to come before any of them is touched.
TEST_F(CreateInstanceTest, RefusalsChangeNothing) {
  struct Case {
    CreateInstanceRequest request;
    std::uint64_t host;
    InstanceError::Kind kind;
    std::string message;
  };
  CreateInstanceRequest big = request("Big");
  big.java_args = "-Xmx8G";
  CreateInstanceRequest agent = request("Agent");
  agent.java_args = "-javaagent:x.jar";
  // The heap limit grows with the host: 6.5 GB on one with 8 GiB, 3.0 GB on one with 4 GiB. The
  // small host refuses a request that names no heap, as the default of 4 GB is already above its
  // limit.
  const Case cases[] = {
      {request("Paper", "paper"), 32 * tests::kGiB, InstanceError::Kind::Invalid,
       "Invalid mod loader 'paper'. Allowed loaders: forge, neoforge, fabric, quilt, vanilla"},
      {request("Blank", " "), 32 * tests::kGiB, InstanceError::Kind::Invalid,
       "Invalid mod loader ' '. Allowed loaders: forge, neoforge, fabric, quilt, vanilla"},
      {big, 8 * tests::kGiB, InstanceError::Kind::Invalid,
       "Requested heap (8.0 GB) exceeds host safe limit (6.5 GB)"},
      {request("Small host"), 4 * tests::kGiB, InstanceError::Kind::Invalid,
       "Requested heap (4.0 GB) exceeds host safe limit (3.0 GB)"},
      {agent, 32 * tests::kGiB, InstanceError::Kind::Invalid, std::string(core::model::kInvalidJavaArgsMessage)},
  };
  for (const auto& [wanted, host, kind, message] : cases) {
    fixture_.set_host_memory(host);
    auto created = create_instance(*manager_, wanted);
    ASSERT_FALSE(created) << wanted.name;
    EXPECT_EQ(created.error().kind, kind);
    EXPECT_EQ(created.error().message, message);
  }
  EXPECT_EQ(folder_count(fixture_.instances()), 0u);
  EXPECT_TRUE(binder_->calls().empty());
  // The last case may have left any amount of memory set, so an ample one is set again before the
  // creation that must succeed.
  fixture_.set_host_memory(32 * tests::kGiB);
  auto created = create_instance(*manager_, request("After"));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->internal_mc_port, 25700);  // nothing stayed reserved
  EXPECT_EQ(created->external_mc_port, 25565);
}

TEST_F(CreateInstanceTest, FullExternalRangeFailsBeforeAnyFolderIsMade) {
  tests::RegistryFixture crowded;
  // Fills all 100 ports from 25566 to 25665 with one record each. Internal ports lie 200 higher,
  // 25766 to 25865, so they take nothing from the external range and do not clash with each other.
  for (int port = 25566; port <= 25665; ++port) {
    const std::string id = "i" + std::to_string(port);
    crowded.write_record(id, R"({"id": ")" + id + R"(", "internalMcPort": )" + std::to_string(port + 200) +
                                 R"(, "externalMcPort": )" + std::to_string(port) + "}");
  }
  // Moves the panel's own ports out of the range, so that the records alone fill it. This is done
  // before the registry is opened.
  crowded.store().replace_server_config([] {
    config::ServerConfig config;
    config.mc_port = 30000;
    config.web_port = 30001;
    return config;
  }());
  auto manager = crowded.open();
  ASSERT_EQ(manager->list_instances().size(), 100u);
  auto created = create_instance(*manager, request("One too many"));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, InstanceError::Kind::Conflict);
  EXPECT_EQ(created.error().message,
            "No free player-facing ports left in 25566-25665 (free a port manually or lower EXTERNAL_PORT_MAX)");
  // Still one folder per record, so the failed request added none.
  EXPECT_EQ(folder_count(crowded.instances()), 100u);
}

TEST_F(CreateInstanceTest, FailedSaveRemovesTheFolderAndFreesThePorts) {
  {
    // The record is longer than this limit, so saving it fails after the folder was made and the
    // ports reserved. The inner block lifts the limit again before the creation that must succeed.
    tests::FileSizeLimit limit(64);
    auto created = create_instance(*manager_, request("Doomed"));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind, InstanceError::Kind::Io);
  }
  EXPECT_EQ(folder_count(fixture_.instances()), 0u);
  EXPECT_TRUE(manager_->list_instances().empty());
  // A first instance becomes active only when its record was saved; otherwise the registry would
  // point at an instance that does not exist.
  EXPECT_EQ(manager_->active_instance_id(), std::nullopt);
  auto created = create_instance(*manager_, request("Next"));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->internal_mc_port, 25700);
}

TEST(NewInstanceFolderTest, DrawsAgainWhileAnIdIsRegisteredOrItsFolderExists) {
  tests::TempDir dir;
  std::filesystem::create_directories(dir / "taken-folder");
  // One draw for each outcome: the first is refused by the registry check, the second because its
  // folder exists, and the third is accepted. A fourth draw would read past the end, so drawing
  // has to stop there.
  std::vector<std::string> draws = {"registered", "taken-folder", "fresh"};
  std::size_t next = 0;
  auto folder = create_new_instance_folder(
      dir.path(), [&] { return draws[next++]; }, [](const std::string& id) { return id == "registered"; });
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->id, "fresh");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "fresh"));

  // This source of ids repeats the name whose folder was just made, so no draw can succeed. The
  // call must give up with an error after a limited number of tries instead of looping for ever.
  auto exhausted = create_new_instance_folder(
      dir.path(), [] { return std::string("fresh"); }, [](const std::string&) { return false; });
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().kind, InstanceError::Kind::Io);
}

TEST_F(CreateInstanceTest, ConcurrentCreationsNeverSharePortsOrIds) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 4;
  // Sized before the threads start, and each thread appends only to its own list, so no lock is
  // needed.
  std::vector<std::vector<InstanceConfig>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto created = create_instance(*manager_, request("T" + std::to_string(t)));
        // A failed creation is not reported here; it shows below as a total that falls short.
        if (created) made[t].push_back(*created);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::string> ids;
  // Internal and external ports share one set, so a number used once as each would be caught as
  // well.
  std::set<std::int32_t> ports;
  for (const auto& list : made) {
    for (const auto& config : list) {
      ids.insert(config.id);
      ports.insert(config.internal_mc_port);
      ports.insert(config.external_mc_port);
    }
  }
  EXPECT_EQ(ids.size(), std::size_t{kThreads * kPerThread});
  // 8 threads making 4 instances each give 32 instances and, with two ports apiece, 64 different
  // numbers. One duplicate would make the set smaller.
  EXPECT_EQ(ports.size(), std::size_t{2 * kThreads * kPerThread});
  EXPECT_EQ(manager_->list_instances().size(), std::size_t{kThreads * kPerThread});
  EXPECT_EQ(folder_count(fixture_.instances()), std::size_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace dravik::server::instance
