// Holding an instance through its operation mark, and stopping, starting and
// commanding its server (the fake game server) under that hold.
#include "server/services/backups/lifecycle_instance_holder.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/services/backups/lifecycle_fixture.hpp"

namespace dravik::server::services {
namespace {

using instance::OperationKind;
using Kind = core::model::InstanceError::Kind;

class LifecycleInstanceHolderTest : public tests::LifecycleFixture {
 protected:
  std::shared_ptr<LifecycleInstanceHolder> holder() { return std::make_shared<LifecycleInstanceHolder>(lifecycle_); }
};

TEST_F(LifecycleInstanceHolderTest, RefusesUnknownAndBusyInstances) {
  auto unknown = holder()->hold("zz", OperationKind::backup);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, Kind::NotFound);
  EXPECT_EQ(unknown.error().message, "Instance not found: zz");

  auto held = holder()->hold("a1", OperationKind::backup);
  ASSERT_TRUE(held);
  for (auto kind : {OperationKind::backup, OperationKind::restore, OperationKind::clone}) {
    auto again = holder()->hold("a1", kind);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, Kind::Conflict);
    EXPECT_EQ(again.error().message, "Instance 'One' is busy: backup in progress");
  }
  EXPECT_TRUE(holder()->hold("b2", OperationKind::restore)) << "another instance is free";

  held->reset();
  EXPECT_EQ(registry_->operation("a1"), std::nullopt) << "dropping the hold releases the mark";
  EXPECT_TRUE(holder()->hold("a1", OperationKind::restore));
}

TEST_F(LifecycleInstanceHolderTest, StopsCommandsAndStartsTheServerUnderTheHold) {
  start_ready("a1");
  start_ready("b2");
  ASSERT_EQ(registry_->active_instance_id(), "b2");

  auto held = holder()->hold("a1", OperationKind::backup);
  ASSERT_TRUE(held) << held.error().message;
  auto& server = **held;
  EXPECT_TRUE(server.is_running());
  EXPECT_TRUE(server.send_command("say hello"));
  EXPECT_TRUE(tests::eventually([&] { return std::ranges::count(tests::recorded_stdin(server_dir("a1")), "say hello") == 1; }));

  // Nobody else starts or stops it meanwhile.
  for (auto refused : {lifecycle_->start_instance("a1"), lifecycle_->stop_instance_without_reason("a1"),
                       lifecycle_->stop_instance("a1", std::string(instance::kManualStopReason))}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::Conflict);
    EXPECT_EQ(refused.error().message, "Instance 'One' is busy: backup in progress");
  }
  EXPECT_TRUE(registry_->is_instance_running("a1"));

  ASSERT_TRUE(server.stop());
  EXPECT_FALSE(server.is_running());
  EXPECT_EQ(registry_->get_process("a1"), nullptr);
  EXPECT_FALSE(server.send_command("say nobody hears this"));
  // A stop without a reason: nothing recorded, on disk or in the registry.
  EXPECT_FALSE(tests::contains(record_text("a1"), "lastShutdownReason\": \""));
  EXPECT_EQ(registry_->get_instance("a1")->last_shutdown_reason, std::nullopt);

  auto started = server.start();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_TRUE(server.is_running());
  EXPECT_EQ(registry_->active_instance_id(), "b2") << "the held start leaves the active instance";
  ASSERT_TRUE(tests::eventually([&] { return registry_->is_instance_ready("a1"); }));

  held->reset();
  EXPECT_TRUE(lifecycle_->stop_instance_without_reason("a1")) << "released: anyone may stop it again";
}

TEST_F(LifecycleInstanceHolderTest, AStoppedServerNeitherRunsNorTakesCommands) {
  auto held = holder()->hold("a1", OperationKind::backup);
  ASSERT_TRUE(held);
  EXPECT_FALSE((*held)->is_running());
  EXPECT_FALSE((*held)->send_command("say hello"));
  EXPECT_TRUE((*held)->stop()) << "nothing to stop is no failure";
  EXPECT_EQ(registry_->get_process("a1"), nullptr);
}

TEST_F(LifecycleInstanceHolderTest, ReloadTakesTheRecordOnDisk) {
  auto held = holder()->hold("a1", OperationKind::restore);
  ASSERT_TRUE(held);
  registry_fixture_.write_record(
      "a1", fmt::format(R"({{"id": "a1", "name": "Restored", "internalMcPort": {}, "externalMcPort": 25580}})",
                        ports_["a1"]));
  ASSERT_TRUE((*held)->reload_after_restore());
  auto record = registry_->get_instance("a1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->name, "Restored");
}

}  // namespace
}  // namespace dravik::server::services
