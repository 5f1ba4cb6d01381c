#include "server/instance/instance_clone.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <latch>

#include "server/instance/instance_creation.hpp"
#include "server/instance/instance_deletion.hpp"
#include "server/instance/instance_folder.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/instance/registry_fixture.hpp"
#include "tests/server/log_capture.hpp"

namespace dravik::server::instance {
namespace {

using tests::read_file;
namespace fs = std::filesystem;

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

bool is_uuid_text(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i : {8u, 13u, 18u, 23u}) {
    if (id[i] != '-') return false;
  }
  return true;
}

class CloneInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = fixture_.open();
    ASSERT_TRUE(manager_);
    binder_ = std::make_shared<tests::RecordingBinder>();
    manager_->set_port_binder(binder_);
    auto source = create_instance(*manager_, {"Survival", "1.21.1", "fabric", "0.16.9", "-Xmx3G", true});
    ASSERT_TRUE(source);
    source_ = *source;
    ASSERT_TRUE(manager_->modify_instance(source_.id, [](InstanceConfig& config) -> std::expected<void, InstanceError> {
      config.subdomain = "smp";
      config.last_shutdown_reason = "idle";
      return {};
    }));
    const fs::path folder = fixture_.instances() / source_.id;
    write(folder / "mods" / "sodium.jar", "jar");
    write(folder / "server" / "server.properties",
          "#Minecraft server properties\r\nmotd=Hi\r\n  server-port = 25565\r\nquery.port=25565\r\nlevel-name=world");
    write(folder / "server" / "world" / "level.dat", "level");
    write(folder / "server" / "World_nether" / "DIM-1" / "r.mca", "nether");
    write(folder / "server" / "world_the_end" / "r.mca", "end");
    write(folder / "server" / "saves" / "s.dat", "save");
    write(folder / "server" / "world_backup.zip", "zip");
    write(folder / "server" / "config" / "world" / "nested.txt", "nested world");
    write(folder / "server" / "maps" / "my_world" / "m.dat", "other world name");
    write(folder / "server" / "start.sh", "#!/bin/sh\n");
    fs::permissions(folder / "server" / "start.sh", fs::perms(0750));
    write(folder / "notes.txt", "notes");
    fs::create_symlink("/etc/passwd", folder / "server" / "passwd-link");
    fs::create_directory_symlink("/etc", folder / "server" / "etc-link");
  }

  static void write(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  fs::path folder_of(const std::string& id) const { return fixture_.instances() / id; }

  tests::RegistryFixture fixture_;
  std::shared_ptr<InstanceManager> manager_;
  std::shared_ptr<tests::RecordingBinder> binder_;
  InstanceConfig source_;
};

TEST_F(CloneInstanceTest, CopiesEverythingButLinksAndTheRecord) {
  tests::LogCapture log;
  auto clone = clone_instance(*manager_, source_.id, {});
  ASSERT_TRUE(clone) << clone.error().message;
  EXPECT_TRUE(is_uuid_text(clone->id)) << clone->id;
  EXPECT_EQ(clone->name, "Survival (Copy)");
  EXPECT_EQ(clone->internal_mc_port, 25701);
  EXPECT_EQ(clone->external_mc_port, 25567);
  EXPECT_FALSE(clone->auto_start);
  EXPECT_EQ(clone->subdomain, std::nullopt);
  EXPECT_EQ(clone->last_shutdown_reason, std::nullopt);
  EXPECT_EQ(clone->java_args, "-Xmx3G");
  EXPECT_EQ(clone->mod_loader, source_.mod_loader);
  EXPECT_EQ(manager_->get_instance(clone->id), clone);
  EXPECT_EQ(manager_->active_instance_id(), source_.id);

  const fs::path target = folder_of(clone->id);
  for (const char* kept : {"mods/sodium.jar", "server/world/level.dat", "server/World_nether/DIM-1/r.mca",
                           "server/world_the_end/r.mca", "server/saves/s.dat", "server/world_backup.zip",
                           "server/config/world/nested.txt", "notes.txt"}) {
    EXPECT_TRUE(fs::is_regular_file(target / kept)) << kept;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "server" / "passwd-link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "server" / "etc-link")));
  EXPECT_EQ(fs::status(target / "server" / "start.sh").permissions(), fs::perms(0750));
  EXPECT_EQ(read_file(target / "instance.json"), core::model::serialize_instance_config(*clone));
  EXPECT_FALSE(fs::exists(target / kUnfinishedCloneMarker)) << "a finished clone is no longer marked";
  EXPECT_EQ(read_file(target / "server" / "server.properties"),
            "#Minecraft server properties\nmotd=Hi\nserver-port=25701\nquery.port=25701\nlevel-name=world");

  EXPECT_EQ(binder_->calls().back(), "bind " + clone->id + " 25567");
  const std::string lines = log.lines();
  EXPECT_TRUE(contains(lines, "WARN dravik_server::instance: Skipping symbolic link \""));
  EXPECT_TRUE(contains(lines, "INFO dravik_server::instance: Cloned instance 'Survival (Copy)' from 'Survival' (id: " +
                                  clone->id + ", internal port 25701, external port 25567)\n"));
}

TEST_F(CloneInstanceTest, LeavesOutWorldsAndModsWhenAsked) {
  CloneInstanceRequest request;
  request.name = "  Lobby  ";
  request.copy_world = false;
  request.copy_mods = false;
  auto clone = clone_instance(*manager_, source_.id, request);
  ASSERT_TRUE(clone) << clone.error().message;
  EXPECT_EQ(clone->name, "Lobby");
  const fs::path target = folder_of(clone->id);
  for (const char* gone : {"server/world", "server/World_nether", "server/world_the_end", "server/saves",
                           "server/world_backup.zip", "server/config/world", "mods/sodium.jar"}) {
    EXPECT_FALSE(fs::exists(target / gone)) << gone;
  }
  EXPECT_TRUE(fs::is_directory(target / "mods"));
  EXPECT_TRUE(fs::is_regular_file(target / "server" / "maps" / "my_world" / "m.dat"));
}

TEST_F(CloneInstanceTest, LoaderOverridesFollowTheLoaderRules) {
  struct Case {
    CloneInstanceRequest request;
    std::optional<core::model::ModLoaderInfo> loader;
  };
  const Case cases[] = {
      {{std::nullopt, false, false, "  VANILLA ", std::nullopt}, std::nullopt},
      {{std::nullopt, false, false, "Quilt", std::nullopt}, core::model::ModLoaderInfo{"quilt", "0.16.9", std::nullopt}},
      {{std::nullopt, false, false, " ", " 0.17 "}, core::model::ModLoaderInfo{"fabric", "0.17", std::nullopt}},
  };
  for (const auto& [request, loader] : cases) {
    auto clone = clone_instance(*manager_, source_.id, request);
    ASSERT_TRUE(clone) << clone.error().message;
    EXPECT_EQ(clone->mod_loader, loader);
  }
  auto refused = clone_instance(*manager_, source_.id, {std::nullopt, false, false, " paper", std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Invalid mod loader ' paper'. Allowed loaders: forge, neoforge, fabric, quilt, vanilla");
}

TEST_F(CloneInstanceTest, RefusedWhileTheSourceStartsRunsOrStops) {
  const auto before = std::distance(fs::directory_iterator(fixture_.instances()), {});
  fixture_.register_running(*manager_, source_.id);
  auto running = clone_instance(*manager_, source_.id, {});
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().kind, InstanceError::Kind::Conflict);
  EXPECT_EQ(running.error().message,
            "Cannot clone instance 'Survival' while it is currently running. Please stop it first.");
  manager_->unregister_process(source_.id);

  manager_->begin_stopping(source_.id, "manual");
  auto stopping = clone_instance(*manager_, source_.id, {});
  ASSERT_FALSE(stopping);
  EXPECT_EQ(stopping.error().message,
            "Cannot clone instance 'Survival' while it is stopping. Please try again once it has stopped.");
  manager_->end_stopping(source_.id, std::nullopt);

  ASSERT_TRUE(manager_->try_mark_starting(source_.id));
  EXPECT_FALSE(clone_instance(*manager_, source_.id, {}));
  manager_->clear_starting(source_.id);

  EXPECT_EQ(std::distance(fs::directory_iterator(fixture_.instances()), {}), before);
  EXPECT_EQ(manager_->list_instances().size(), 1u);
}

TEST_F(CloneInstanceTest, UnknownSourceOrMissingFolder) {
  auto unknown = clone_instance(*manager_, "nope", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Instance not found: nope");

  fs::remove_all(folder_of(source_.id));
  auto missing = clone_instance(*manager_, source_.id, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, InstanceError::Kind::NotFound);
  EXPECT_EQ(missing.error().message, "Source instance directory not found: " + folder_of(source_.id).string());
}

TEST_F(CloneInstanceTest, SourceCannotStartOrBeDeletedWhileItsCopyRuns) {
  // Hold the registry's two workers so the copy waits in the queue.
  std::latch release(1);
  std::latch holding(2);
  auto workers = manager_->workers();
  std::vector<std::future<void>> blockers;
  for (int i = 0; i < 2; ++i) {
    blockers.push_back(*workers->submit([&] {
      holding.count_down();
      release.wait();
    }));
  }
  holding.wait();
  std::promise<CloneResult> result;
  ASSERT_TRUE(begin_clone(*manager_, source_.id, {}, [&](CloneResult r) { result.set_value(std::move(r)); }));
  EXPECT_FALSE(manager_->try_mark_starting(source_.id));
  auto deleted = delete_instance(*manager_, source_.id);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind, InstanceError::Kind::Conflict);
  auto second = create_instance(*manager_, {"Other", "1.21.1", "vanilla", "", std::nullopt, false});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->internal_mc_port, 25702);  // the clone's ports are reserved
  EXPECT_EQ(second->external_mc_port, 25568);

  release.count_down();
  auto clone = result.get_future().get();
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->internal_mc_port, 25701);
  EXPECT_TRUE(manager_->try_mark_starting(source_.id));
}

TEST_F(CloneInstanceTest, FailedCopyRemovesTheTargetFolder) {
  const fs::path fifo = folder_of(source_.id) / "server" / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto before = std::distance(fs::directory_iterator(fixture_.instances()), {});
  auto clone = clone_instance(*manager_, source_.id, {});
  ASSERT_FALSE(clone);
  EXPECT_EQ(clone.error().kind, InstanceError::Kind::Io);
  EXPECT_TRUE(contains(clone.error().message, "not a regular file")) << clone.error().message;
  EXPECT_EQ(std::distance(fs::directory_iterator(fixture_.instances()), {}), before);
  EXPECT_EQ(manager_->list_instances().size(), 1u);
  auto next = create_instance(*manager_, {"Next", "1.21.1", "vanilla", "", std::nullopt, false});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->internal_mc_port, 25701);  // the failed clone's reservation is gone
}

// What a kill during a clone or an import leaves: a marked clone without a
// record goes at start-up, a marked one with its record keeps everything but
// the mark, a marked import goes whole, and unmarked folders are never touched.
TEST(UnfinishedInstances, GoAtStartUpUnlessAClonesRecordWasWritten) {
  tests::TempDir instances;
  instances.write("0dab5744-aaaa-4bbb-8ccc-000000000001/.clone-unfinished", "");
  instances.write("0dab5744-aaaa-4bbb-8ccc-000000000001/server/half.txt", "partly copied");
  instances.write("0dab5744-aaaa-4bbb-8ccc-000000000002/.clone-unfinished", "");
  instances.write("0dab5744-aaaa-4bbb-8ccc-000000000002/instance.json", "{}");
  instances.write("0dab5744-aaaa-4bbb-8ccc-000000000002/server/whole.txt", "copied");
  instances.write("abcd1234/server/no-record.txt", "not ours to remove");
  instances.write("feed1234/.import-unfinished", "");
  instances.write("feed1234/instance.json", "{}");
  instances.write("feed1234/server/half.txt", "partly copied");
  tests::TempDir outside;
  outside.write(".clone-unfinished", "");
  outside.write("keep.txt", "outside");
  fs::create_directory_symlink(outside.path(), instances / "linked");

  EXPECT_EQ(remove_unfinished_instances(instances.path()), 2u);
  EXPECT_FALSE(fs::exists(instances / "feed1234"));
  EXPECT_FALSE(fs::exists(instances / "0dab5744-aaaa-4bbb-8ccc-000000000001"));
  EXPECT_EQ(read_file(instances / "0dab5744-aaaa-4bbb-8ccc-000000000002/server/whole.txt"), "copied");
  EXPECT_FALSE(fs::exists(instances / "0dab5744-aaaa-4bbb-8ccc-000000000002" / kUnfinishedCloneMarker));
  EXPECT_TRUE(fs::exists(instances / "abcd1234/server/no-record.txt"));
  EXPECT_EQ(read_file(outside / "keep.txt"), "outside");
}

}  // namespace
}  // namespace dravik::server::instance
