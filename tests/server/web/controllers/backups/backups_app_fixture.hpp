#pragma once

// The signed-in application with a backup service of its own (the real
// lifecycle holder, a short announcement wait) and helpers to seed and read
// the backups folder. A gate can hold a run at its announcement, so a test
// acts while the run holds the instance.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/services/backups/backup_entry.hpp"
#include "server/services/backups/backup_service.hpp"
#include "server/services/backups/lifecycle_instance_holder.hpp"
#include "tests/server/web/controllers/mods/mods_app_fixture.hpp"

namespace dravik::tests {

// Closed: a run's announcement waits (up to a deadline) until it opens.
class AnnouncementGate {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
    reached_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Called by the run: records the arrival, then waits for the gate.
  void pass(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, limit, [this] { return open_; });
  }
  // Whether a run reached the closed gate within `limit`.
  bool wait_reached(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return reached_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  bool reached_ = false;
};

// The real holder, with the announcement passing the gate first.
class GatedHolder final : public server::services::InstanceHolder {
 public:
  GatedHolder(std::shared_ptr<server::services::InstanceHolder> inner, std::shared_ptr<AnnouncementGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}

  std::expected<std::unique_ptr<server::services::HeldInstance>, core::model::InstanceError> hold(
      const std::string& id, server::instance::OperationKind kind) override {
    auto held = inner_->hold(id, kind);
    if (!held) return std::unexpected(std::move(held.error()));
    return std::make_unique<Held>(std::move(*held), gate_);
  }

 private:
  class Held final : public server::services::HeldInstance {
   public:
    Held(std::unique_ptr<HeldInstance> inner, std::shared_ptr<AnnouncementGate> gate)
        : inner_(std::move(inner)), gate_(std::move(gate)) {}
    bool is_running() const override { return inner_->is_running(); }
    bool send_command(std::string_view command) override {
      gate_->pass(std::chrono::seconds(60));
      return inner_->send_command(command);
    }
    std::expected<void, core::model::InstanceError> stop() override { return inner_->stop(); }
    std::expected<void, core::model::InstanceError> start() override { return inner_->start(); }
    std::expected<void, core::model::InstanceError> reload_after_restore() override {
      return inner_->reload_after_restore();
    }

   private:
    std::unique_ptr<HeldInstance> inner_;
    std::shared_ptr<AnnouncementGate> gate_;
  };

  std::shared_ptr<server::services::InstanceHolder> inner_;
  std::shared_ptr<AnnouncementGate> gate_;
};

class BackupsAppFixture : public ModsAppFixture {
 protected:
  void start_with_backups() {
    start_signed_in([this](server::AppState& state) {
      auto holder = std::make_shared<GatedHolder>(
          std::make_shared<server::services::LifecycleInstanceHolder>(state.lifecycle), gate_);
      state.backups = std::make_shared<server::services::BackupService>(
          state.config->data_dir(), state.instances, server::services::BackupMillisClock{},
          server::services::BackupRunOptions{.holder = holder, .announce_wait = std::chrono::milliseconds(50),
                                             .compression_workers = 1});
    });
  }

  std::filesystem::path backups_dir(const std::string& id) const { return dir_ / "data/backups" / id; }

  // A completed backup as a run leaves it: its record and a small archive.
  server::services::BackupEntry seed_backup(const std::string& id, std::int64_t millis, std::uint64_t sequence) {
    server::services::BackupEntry entry;
    entry.id = server::services::make_backup_id(millis, sequence);
    entry.instance_id = id;
    entry.filename = server::services::backup_archive_name(entry.id);
    entry.timestamp = millis;
    entry.size_bytes = 5;
    entry.trigger_type = "scheduled";
    entry.status = "completed";
    entry.logs = {"seeded " + entry.id};
    dir_.write("data/backups/" + id + "/" + entry.filename, "bytes");
    dir_.write("data/backups/" + id + "/" + server::services::backup_record_name(entry.id),
               server::services::serialize_backup_entry(entry));
    return entry;
  }

  // The ids of the backups listing, in its order.
  std::vector<std::string> listed_ids(const std::string& id) {
    std::vector<std::string> ids;
    const auto reply = admin("GET", "/api/instances/" + id + "/backups");
    EXPECT_EQ(reply.status, 200) << reply.body;
    for (const auto& backup : reply.json().value("backups", nlohmann::json::array())) {
      ids.push_back(backup.value("id", ""));
    }
    return ids;
  }

  // The names in an instance's backups folder, sorted.
  std::vector<std::string> backup_files(const std::string& id) const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(backups_dir(id), ignored)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::shared_ptr<AnnouncementGate> gate_ = std::make_shared<AnnouncementGate>();
};

}  // namespace dravik::tests
