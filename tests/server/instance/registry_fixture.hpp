#pragma once

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/concurrency/worker_pool.hpp"
#include "server/config/config_store.hpp"
#include "server/instance/instance_manager.hpp"
#include "server/process/process_manager.hpp"
#include "server/process/server_console.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::tests {

inline constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// A monotonic clock the test moves by hand.
class ManualClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanos_.load()));
  }
  void advance(std::chrono::nanoseconds by) { nanos_ += by.count(); }

 private:
  std::atomic<std::int64_t> nanos_{1'000'000'000'000'000};
};

// Remembers every call, in order: "bind <id> <port>", "rebind <id> <port>", "unbind <id>".
class RecordingBinder : public server::instance::PortBinder {
 public:
  void bind(const core::model::InstanceConfig& config) override {
    add("bind " + config.id + " " + std::to_string(config.external_mc_port));
  }
  void rebind(const core::model::InstanceConfig& config) override {
    add("rebind " + config.id + " " + std::to_string(config.external_mc_port));
  }
  void unbind(const std::string& id) override { add("unbind " + id); }
  // A port another program listens on cannot be bound.
  bool can_listen(std::int32_t port) const override {
    std::lock_guard lock(mutex_);
    return !held_.contains(port);
  }
  void hold(std::int32_t port) {
    std::lock_guard lock(mutex_);
    held_.insert(port);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::set<std::int32_t> held_;
};

// A data directory with config.json's defaults (webPort 25564, mcPort 25566,
// publicPort 25565), a host of 32 GiB and a manual clock.
class RegistryFixture {
 public:
  RegistryFixture()
      : store_(std::make_shared<server::config::ConfigStore>(dir_.path(), server::config::ServerConfig{}, false)),
        workers_(std::make_shared<core::concurrency::WorkerPool>(2, 64)) {}

  const TempDir& dir() const { return dir_; }
  // Runs what the registry's pool holds and joins it: its jobs post to a
  // test's event loop, which must outlive them.
  void shut_down_workers() { workers_->shutdown(); }
  std::filesystem::path instances() const { return dir_ / "instances"; }
  server::config::ConfigStore& store() { return *store_; }
  ManualClock& clock() { return clock_; }
  void set_host_memory(std::uint64_t bytes) { *memory_ = bytes; }

  server::instance::InstanceManagerOptions options() {
    server::instance::InstanceManagerOptions options;
    options.config = store_;
    options.legacy_console = server::process::new_server_console(std::nullopt);
    options.workers = workers_;
    options.host_memory = [memory = memory_] { return memory->load(); };
    options.clock = [this] { return clock_.now(); };
    return options;
  }

  std::shared_ptr<server::instance::InstanceManager> open() {
    auto manager = server::instance::new_instance_manager(options());
    EXPECT_TRUE(manager) << (manager ? "" : manager.error());
    return manager ? *manager : nullptr;
  }

  // Writes instances/<folder>/instance.json.
  std::filesystem::path write_record(const std::string& folder, std::string_view json) const {
    return dir_.write("instances/" + folder + "/instance.json", json);
  }

  // A console whose player tracker runs on the manual clock.
  std::shared_ptr<server::process::ServerConsole> console_on_manual_clock() {
    server::process::PlayerTrackerClock tracker_clock;
    tracker_clock.monotonic = [this] { return clock_.now(); };
    return std::make_shared<server::process::ServerConsole>(
        server::process::new_player_tracker(std::nullopt, tracker_clock), server::process::new_tps_tracker());
  }

  // Registers a process manager for `id` whose state says running.
  std::shared_ptr<server::process::ProcessManager> register_running(server::instance::InstanceManager& manager,
                                                                   const std::string& id) {
    auto config = manager.get_instance(id);
    EXPECT_TRUE(config);
    auto process = server::process::process_manager_for_instance(
        *config, manager.instances_dir() / id / "server", manager.installers_cache_dir(), console_on_manual_clock(),
        nullptr);
    {
      std::lock_guard lock(process->state()->mutex);
      process->state()->state.running = true;
    }
    manager.register_process(id, process);
    return process;
  }

 private:
  TempDir dir_;
  std::shared_ptr<server::config::ConfigStore> store_;
  std::shared_ptr<core::concurrency::WorkerPool> workers_;
  std::shared_ptr<std::atomic<std::uint64_t>> memory_ = std::make_shared<std::atomic<std::uint64_t>>(32 * kGiB);
  ManualClock clock_;
};

// Makes every file write of this process larger than `bytes` fail (EFBIG)
// while it lives: the way to make a save fail when tests run as root.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previous_handler_)(int) = nullptr;
};

}  // namespace dravik::tests
