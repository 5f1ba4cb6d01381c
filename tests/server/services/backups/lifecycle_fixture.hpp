#pragma once

// Two instances, "a1" (One) and "b2" (Two), whose servers are the fake game
// server, started and stopped through a real InstanceLifecycle.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/instance/instance_lifecycle.hpp"
#include "server/process/process_manager.hpp"
#include "tests/fixtures/fake_server_control.hpp"
#include "tests/fixtures/text_checks.hpp"
#include "tests/server/instance/registry_fixture.hpp"
#include "tests/server/process/process_fixture.hpp"

namespace dravik::tests {

class LifecycleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [id, name] : {std::pair{"a1", "One"}, std::pair{"b2", "Two"}}) {
      const auto port = pick_free_port();
      ports_[id] = port;
      registry_fixture_.write_record(
          id, fmt::format(R"({{"id": "{}", "name": "{}", "internalMcPort": {}, "externalMcPort": {},
                              "javaArgs": "-Xmx1G", "backupRetention": 5}})",
                          id, name, port, id == std::string("a1") ? 25580 : 25581));
      FakeServerSetup setup;
      setup.port = port;
      prepare_fake_server(server_dir(id), setup);
    }
    registry_ = registry_fixture_.open();
    ASSERT_TRUE(registry_);
    lifecycle_ = std::make_shared<server::instance::InstanceLifecycle>(registry_, fast_services(installer_));
  }

  void TearDown() override {
    if (!lifecycle_) return;
    std::vector<std::shared_ptr<server::process::ProcessManager>> managers;
    for (const auto& config : registry_->list_instances()) {
      if (auto manager = registry_->get_process(config.id)) managers.push_back(manager);
    }
    server::instance::stop_all_instances(*lifecycle_);
    for (const auto& manager : managers) expect_tasks_end(*manager);
  }

  const std::filesystem::path& data_dir() const { return registry_fixture_.dir().path(); }
  std::filesystem::path instance_dir(const std::string& id) const { return registry_fixture_.instances() / id; }
  std::filesystem::path server_dir(const std::string& id) const { return instance_dir(id) / "server"; }
  std::string record_text(const std::string& id) const { return read_file(instance_dir(id) / "instance.json"); }

  // Starts the instance's server and waits until it is ready.
  void start_ready(const std::string& id) {
    auto started = lifecycle_->start_instance(id);
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(eventually([&] { return registry_->is_instance_ready(id); }));
  }

  RegistryFixture registry_fixture_;
  std::map<std::string, std::uint16_t> ports_;
  std::shared_ptr<FakeInstaller> installer_ = std::make_shared<FakeInstaller>();
  std::shared_ptr<server::instance::InstanceManager> registry_;
  std::shared_ptr<server::instance::InstanceLifecycle> lifecycle_;
};

}  // namespace dravik::tests
