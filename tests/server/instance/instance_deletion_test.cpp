#include "server/instance/instance_deletion.hpp"

#include <gtest/gtest.h>

#include "server/instance/instance_creation.hpp"
#include "tests/server/instance/registry_fixture.hpp"
#include "tests/server/log_capture.hpp"

namespace dravik::server::instance {
namespace {

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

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

TEST_F(DeleteInstanceTest, ActiveInstanceMovesToTheSmallestRemainingId) {
  tests::LogCapture log;
  ASSERT_TRUE(delete_instance(*manager_, "b2"));
  EXPECT_FALSE(contains(log.lines(), "Active instance is now"));
  EXPECT_EQ(manager_->active_instance_id(), "a1");
  ASSERT_TRUE(delete_instance(*manager_, "a1"));
  EXPECT_EQ(manager_->active_instance_id(), "c3");
  ASSERT_TRUE(delete_instance(*manager_, "c3"));
  EXPECT_EQ(manager_->active_instance_id(), std::nullopt);
  const std::string lines = log.lines();
  EXPECT_TRUE(contains(lines, "INFO dravik_server::instance: Active instance is now c3\n"));
  EXPECT_TRUE(contains(lines, "INFO dravik_server::instance: Active instance is now none (legacy mode)\n"));
  EXPECT_TRUE(contains(lines, "INFO dravik_server::instance: Deleted instance 'Two'\n"));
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

TEST_F(DeleteInstanceTest, RunningServerIsStoppedWhileItsPortsStayReserved) {
  auto process = fixture_.register_running(*manager_, "b2");
  std::vector<std::int32_t> ports_during_stop;
  manager_->set_process_stopper([&](process::ProcessManager& stopped) {
    EXPECT_EQ(&stopped, process.get());
    EXPECT_FALSE(manager_->get_instance("b2"));  // already gone from the lists
    auto reserved = manager_->reserve_new_instance_ports();
    ASSERT_TRUE(reserved);
    ports_during_stop = {*reserved->internal_port(), *reserved->external_port()};
    std::lock_guard lock(stopped.state()->mutex);
    stopped.state()->state.running = false;
  });
  ASSERT_TRUE(delete_instance(*manager_, "b2"));
  EXPECT_EQ(ports_during_stop, (std::vector<std::int32_t>{25703, 25569}));  // 25701 and 25567 still held
  EXPECT_EQ(manager_->get_process("b2"), nullptr);
  auto created = create_instance(*manager_, {"Reuse", "1.21.1", "vanilla", "", std::nullopt, false});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->external_mc_port, 25567);  // free again once the server stopped
}

}  // namespace
}  // namespace dravik::server::instance
