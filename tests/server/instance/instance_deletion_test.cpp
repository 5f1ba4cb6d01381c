#include "server/instance/instance_deletion.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/fs/confined_path.hpp"
#include "server/instance/instance_creation.hpp"
#include "tests/fixtures/immutable_file.hpp"
#include "tests/fixtures/private_mounts.hpp"
#include "tests/fixtures/text_checks.hpp"
#include "tests/fixtures/tree_snapshot.hpp"
#include "tests/server/instance/registry_fixture.hpp"
#include "tests/server/log_capture.hpp"

namespace dravik::server::instance {
namespace {

class DeleteInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_.write_record("a1", R"({"id": "a1", "name": "One", "internalMcPort": 25700, "externalMcPort": 25565})");
    fixture_.write_record("b2", R"({"id": "b2", "name": "Two", "internalMcPort": 25701, "externalMcPort": 25567})");
    fixture_.write_record("c3", R"({"id": "c3", "name": "Three", "internalMcPort": 25702, "externalMcPort": 25568})");
    manager_ = fixture_.open();
    ASSERT_TRUE(manager_);
    binder_ = std::make_shared<tests::RecordingBinder>();
    manager_->set_port_binder(binder_);
  }

  tests::RegistryFixture fixture_;
  std::shared_ptr<InstanceManager> manager_;
  std::shared_ptr<tests::RecordingBinder> binder_;
};

// The names in the instances folder besides the instances' own.
std::vector<std::string> other_entries(const std::filesystem::path& instances) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(instances)) {
    const auto name = entry.path().filename().string();
    if (name != "a1" && name != "b2" && name != "c3") names.push_back(name);
  }
  return names;
}

TEST_F(DeleteInstanceTest, ActiveInstanceMovesToTheSmallestRemainingId) {
  tests::LogCapture log;
  ASSERT_TRUE(delete_instance(*manager_, "b2"));
  EXPECT_FALSE(tests::contains(log.lines(), "Active instance is now"));
  EXPECT_EQ(manager_->active_instance_id(), "a1");
  ASSERT_TRUE(delete_instance(*manager_, "a1"));
  EXPECT_EQ(manager_->active_instance_id(), "c3");
  ASSERT_TRUE(delete_instance(*manager_, "c3"));
  EXPECT_EQ(manager_->active_instance_id(), std::nullopt);
  const std::string lines = log.lines();
  EXPECT_TRUE(tests::contains(lines, "INFO dravik_server::instance: Active instance is now c3\n"));
  EXPECT_TRUE(tests::contains(lines, "INFO dravik_server::instance: Active instance is now none (legacy mode)\n"));
  EXPECT_TRUE(tests::contains(lines, "INFO dravik_server::instance: Deleted instance 'Two'\n"));
  EXPECT_EQ(binder_->calls(), (std::vector<std::string>{"unbind b2", "unbind a1", "unbind c3"}));
  EXPECT_FALSE(std::filesystem::exists(fixture_.instances() / "a1"));
  EXPECT_TRUE(std::filesystem::is_directory(fixture_.instances()));
}

TEST_F(DeleteInstanceTest, SecondDeleteAndUnknownIdsAreNotFound) {
  ASSERT_TRUE(delete_instance(*manager_, "b2"));
  for (const char* id : {"b2", "zz", "../a1", ""}) {
    auto again = delete_instance(*manager_, id);
    ASSERT_FALSE(again) << id;
    EXPECT_EQ(again.error().kind, InstanceError::Kind::NotFound);
    EXPECT_EQ(again.error().message, "Instance not found");
  }
  EXPECT_TRUE(std::filesystem::exists(fixture_.instances() / "a1"));
}

TEST_F(DeleteInstanceTest, FolderRemovedByHandIsFine) {
  std::filesystem::remove_all(fixture_.instances() / "c3");
  EXPECT_TRUE(delete_instance(*manager_, "c3"));
}

TEST_F(DeleteInstanceTest, LinksInsideTheFolderAreRemovedNotFollowed) {
  const auto outside = fixture_.dir().write("outside/keep.txt", "keep");
  std::filesystem::create_directory_symlink(outside.parent_path(), fixture_.instances() / "b2" / "link");
  ASSERT_TRUE(delete_instance(*manager_, "b2"));
  EXPECT_TRUE(std::filesystem::exists(outside));
}

// A stop as the registry sees it: the run leaves the registry and no longer
// runs. `during` runs while it stops.
ProcessStopper stopping(std::function<void()> during = {}) {
  return [during](InstanceManager& registry, const std::string& id) -> std::expected<void, InstanceError> {
    if (during) during();
    if (auto stopped = registry.unregister_process(id)) {
      std::lock_guard lock(stopped->state()->mutex);
      stopped->state()->state.running = false;
    }
    return {};
  };
}

// While its server stops, the instance is listed, held by the delete, and
// its folder keeps its name: a game that writes into it by the absolute path
// it was started in (a loader saving its configuration at shutdown) writes
// into the folder that goes, and nothing of it is left anywhere.
TEST_F(DeleteInstanceTest, TheServerStopsWithTheInstanceListedAndItsFolderUnderItsOwnName) {
  auto process = fixture_.register_running(*manager_, "b2");
  const auto folder = fixture_.instances() / "b2";
  bool stopped = false;
  std::vector<std::int32_t> ports_during_stop;
  manager_->set_process_stopper(stopping([&] {
    stopped = true;
    const auto listed = manager_->get_instance("b2");
    EXPECT_TRUE(listed);
    EXPECT_EQ(manager_->operation("b2"), OperationKind::deletion);
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << "renamed before the server stopped";
    fixture_.dir().write("instances/b2/server/config/loader.toml", "saved at shutdown");
    // Other changes are refused as busy, never answered as if it were gone.
    const InstanceError busy = InstanceError::conflict("Instance 'Two' is busy: deletion in progress");
    EXPECT_EQ(delete_instance(*manager_, "b2").error(), busy);
    EXPECT_EQ(manager_->modify_instance("b2", [](InstanceConfig&) -> std::expected<void, InstanceError> {
      return {};
    }).error(), busy);
    EXPECT_EQ(manager_->files_conflict("b2"), busy);
    EXPECT_FALSE(manager_->try_mark_starting("b2"));
    auto reserved = manager_->reserve_new_instance_ports();
    EXPECT_TRUE(reserved);
    if (reserved) ports_during_stop = {*reserved->internal_port(), *reserved->external_port()};
  }));
  ASSERT_TRUE(delete_instance(*manager_, "b2"));
  EXPECT_TRUE(stopped);
  EXPECT_EQ(ports_during_stop, (std::vector<std::int32_t>{25703, 25569}));  // 25701 and 25567 still held
  EXPECT_EQ(manager_->get_process("b2"), nullptr);
  EXPECT_FALSE(manager_->get_instance("b2"));
  EXPECT_EQ(manager_->operation("b2"), std::nullopt);
  EXPECT_EQ(other_entries(fixture_.instances()), std::vector<std::string>{}) << "nothing left, under any name";
  EXPECT_FALSE(std::filesystem::exists(folder));
  auto created = create_instance(*manager_, {"Reuse", "1.21.1", "vanilla", "", std::nullopt, false});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->external_mc_port, 25567);  // free again once the server stopped
}

// A server that outlives its kill: the delete is refused with the stop's
// sentence, and the instance stays as it was all along (registered and
// listed, running, its folder under its own name); once it can be stopped,
// the same delete goes through.
TEST_F(DeleteInstanceTest, AServerThatOutlivesItsKillKeepsRecordProcessPortsAndFolder) {
  auto process = fixture_.register_running(*manager_, "b2");
  const auto before = manager_->get_instance("b2");
  ASSERT_TRUE(before);
  std::vector<std::string> forgotten;
  manager_->set_removal_hook([&](const std::string& id) { forgotten.push_back(id); });
  manager_->set_process_stopper([](InstanceManager&, const std::string&) -> std::expected<void, InstanceError> {
    return std::unexpected(InstanceError::io("The server process 4242 is still running after a forced kill."));
  });

  auto deleted = delete_instance(*manager_, "b2");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message, "The server process 4242 is still running after a forced kill.");
  EXPECT_EQ(manager_->get_instance("b2"), before);
  EXPECT_EQ(manager_->get_process("b2"), process);
  EXPECT_TRUE(manager_->is_instance_running("b2"));
  EXPECT_EQ(manager_->operation("b2"), std::nullopt) << "no longer held by the delete";
  EXPECT_TRUE(std::filesystem::exists(fixture_.instances() / "b2" / "instance.json"));
  EXPECT_EQ(other_entries(fixture_.instances()), std::vector<std::string>{});
  EXPECT_TRUE(forgotten.empty());
  EXPECT_TRUE(binder_->calls().empty()) << "its port stays bound";
  // Its ports are the record's, not free for a new instance.
  auto created = create_instance(*manager_, {"New", "1.21.1", "vanilla", "", std::nullopt, false});
  ASSERT_TRUE(created);
  EXPECT_NE(created->internal_mc_port, before->internal_mc_port);
  EXPECT_NE(created->external_mc_port, before->external_mc_port);

  // Once it can be stopped, the deletion goes through and drops its caches.
  manager_->set_process_stopper(stopping());
  ASSERT_TRUE(delete_instance(*manager_, "b2"));
  EXPECT_EQ(forgotten, std::vector<std::string>{"b2"});
  EXPECT_FALSE(std::filesystem::exists(fixture_.instances() / "b2"));
  EXPECT_EQ(other_entries(fixture_.instances()), std::vector<std::string>{created->id});
}

// A killed install's folder beside the server folder is removed on a thread
// of its own, entry by entry, maybe while the instance is deleted: what it
// took first is no failure of the delete, which goes through whole.
TEST_F(DeleteInstanceTest, ADeleteRacingAnotherRemovalInsideItsFolderGoesThroughWhole) {
  const auto leftover = std::filesystem::path("b2") / ".server.removing-AbC123";
  constexpr int kFolders = 1000;
  for (int folder = 0; folder < kFolders; ++folder) {
    for (int file = 0; file < 10; ++file) {
      fixture_.dir().write(fmt::format("instances/{}/d{}/f{}", leftover.string(), folder, file), "");
    }
  }
  std::thread remover([&] { (void)core::fs::remove_beneath(fixture_.instances(), leftover); });
  // The delete begins once the other removal is under way.
  const auto folders_left = [&] {
    std::error_code ec;
    const std::filesystem::directory_iterator listing(fixture_.instances() / leftover, ec);
    return ec ? 0 : std::distance(begin(listing), end(listing));
  };
  while (folders_left() == kFolders) std::this_thread::yield();
  auto deleted = delete_instance(*manager_, "b2");
  remover.join();
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_FALSE(manager_->get_instance("b2"));
  EXPECT_EQ(other_entries(fixture_.instances()), std::vector<std::string>{}) << "nothing left, under any name";
  auto reopened = fixture_.open();
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->get_instance("b2")) << "not listed after a restart";
}

// What would make the delete impossible is found before anything of the
// instance changes: a folder that cannot be renamed aside (immutable), or a
// mount point at or inside it, whose files the removal would reach. The
// server goes on running, never asked to stop; its console, players and a
// pending join stay; once the obstacle is gone the same delete goes through.
TEST_F(DeleteInstanceTest, WhatRefusesTheDeleteIsFoundBeforeTheServerIsStopped) {
  DRAVIK_RUN_IN_PRIVATE_MOUNTS();
  struct Obstacle {
    const char* name;
    InstanceError expected;
    // Puts the obstacle in place; what it returns takes it away when dropped.
    std::function<std::shared_ptr<void>(const std::filesystem::path& folder)> place;
  };
  const auto operator_folder = fixture_.dir() / "operator";
  for (int i = 0; i < 5; ++i) fixture_.dir().write(fmt::format("operator/f{}.txt", i), "an operator's");
  const auto operator_files = tests::snapshot_tree(operator_folder);
  const std::vector<Obstacle> obstacles = {
      {"an immutable folder", InstanceError::io("Could not delete the instance's folder: Operation not permitted"),
       [](const std::filesystem::path& folder) -> std::shared_ptr<void> {
         auto pinned = std::make_shared<tests::ImmutableFile>(folder);
         if (!pinned->held()) return nullptr;
         return pinned;
       }},
      {"an append-only folder", InstanceError::io("Could not delete the instance's folder: Operation not permitted"),
       [](const std::filesystem::path& folder) -> std::shared_ptr<void> {
         auto pinned = std::make_shared<tests::ImmutableFile>(folder, FS_APPEND_FL);
         if (!pinned->held()) return nullptr;
         return pinned;
       }},
      {"an append-only instances folder",
       InstanceError::io("Could not delete the instance's folder: Operation not permitted"),
       [](const std::filesystem::path& folder) -> std::shared_ptr<void> {
         auto pinned = std::make_shared<tests::ImmutableFile>(folder.parent_path(), FS_APPEND_FL);
         if (!pinned->held()) return nullptr;
         return pinned;
       }},
      {"a bind mount of the folder",
       InstanceError::conflict("Instance 'Two' cannot be deleted: its folder is a mount point; unmount it first"),
       [](const std::filesystem::path& folder) -> std::shared_ptr<void> {
         auto mounted = tests::ScopedMount::bind_onto_itself(folder);
         if (!mounted) return nullptr;
         return std::make_shared<tests::ScopedMount>(std::move(*mounted));
       }},
      {"an operator's folder bound inside",
       InstanceError::conflict(
           "Instance 'Two' cannot be deleted: data/shared in its server folder is a mount point; unmount it first"),
       [&](const std::filesystem::path& folder) -> std::shared_ptr<void> {
         auto mounted = tests::ScopedMount::bind(operator_folder, folder / "server/data/shared");
         if (!mounted) return nullptr;
         return std::make_shared<tests::ScopedMount>(std::move(*mounted));
       }},
  };
  const auto folder = fixture_.instances() / "b2";
  const auto fill = [&] {
    fixture_.dir().write("instances/b2/server/world/level.dat", "the world");
    std::filesystem::create_directories(folder / "server/data/shared");
  };
  fill();
  std::vector<std::string> forgotten;
  int stops = 0;
  const auto watch = [&] {
    manager_->set_removal_hook([&](const std::string& id) { forgotten.push_back(id); });
    manager_->set_process_stopper(stopping([&] { ++stops; }));
  };
  watch();
  for (const auto& obstacle : obstacles) {
    SCOPED_TRACE(obstacle.name);
    const auto process = fixture_.register_running(*manager_, "b2");
    manager_->register_join_intent("b2");
    const auto console = manager_->find_console("b2");
    ASSERT_NE(console, nullptr);
    const auto before = manager_->get_instance("b2");
    ASSERT_TRUE(before);
    const auto tree_before = tests::snapshot_tree(folder);
    {
      auto placed = obstacle.place(folder);
      if (!placed) GTEST_SKIP() << "this file system or user cannot make " << obstacle.name;
      auto deleted = delete_instance(*manager_, "b2");
      ASSERT_FALSE(deleted);
      EXPECT_EQ(deleted.error(), obstacle.expected);
      EXPECT_EQ(stops, 0) << "the server was asked to stop";
      EXPECT_EQ(manager_->get_instance("b2"), before);
      EXPECT_EQ(manager_->get_process("b2"), process);
      EXPECT_TRUE(manager_->is_instance_running("b2"));
      EXPECT_EQ(manager_->find_console("b2"), console);
      EXPECT_TRUE(manager_->has_pending_join_intent("b2"));
      EXPECT_TRUE(forgotten.empty());
      EXPECT_TRUE(binder_->calls().empty()) << "its port stays bound";
      EXPECT_EQ(other_entries(fixture_.instances()), std::vector<std::string>{});
    }
    EXPECT_EQ(tests::snapshot_tree(folder), tree_before) << "nothing of the folder changed";
    EXPECT_EQ(tests::snapshot_tree(operator_folder), operator_files);
    // The same delete, once nothing refuses it, goes through whole.
    ASSERT_TRUE(delete_instance(*manager_, "b2"));
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(forgotten, std::vector<std::string>{"b2"});
    EXPECT_FALSE(manager_->get_instance("b2"));
    EXPECT_EQ(other_entries(fixture_.instances()), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(folder));
    // Back for the next obstacle.
    stops = 0;
    forgotten.clear();
    fixture_.write_record("b2", R"({"id": "b2", "name": "Two", "internalMcPort": 25701, "externalMcPort": 25567})");
    fill();
    manager_ = fixture_.open();
    manager_->set_port_binder(binder_ = std::make_shared<tests::RecordingBinder>());
    watch();
  }
  EXPECT_EQ(tests::snapshot_tree(operator_folder), operator_files);
}

}  // namespace
}  // namespace dravik::server::instance
