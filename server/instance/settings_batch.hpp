#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/model/instance_config.hpp"
#include "server/instance/instance_manager.hpp"

namespace dravik::server::instance {

struct LaunchSettingsChange;

// Several changes of one record made under one hold of its guard and saved
// with one write of instance.json, so a crash leaves the file as it was
// before or after the whole batch. Each change checks first and then changes
// the working copy, so a refused one leaves the copy as the earlier ones
// made it. commit() saves, puts the record back and then does what follows a
// saved change (port binder, rename hook, logs) for the changes made.
// Dropped without commit, nothing is saved and any held port is released.
// Work a caller does between the changes (a server.properties write under
// its properties lock) runs under the guard, and under the port-change lock
// once the port changed.
class SettingsBatch {
 public:
  // NotFound "Instance not found: {id}" for an unknown id.
  static std::expected<SettingsBatch, InstanceError> open(InstanceManager& manager, const std::string& id);

  const InstanceConfig& record() const { return config_; }

  // The external-port rules; the port and the port-change lock are held
  // until the commit.
  std::expected<void, InstanceError> external_port(std::int32_t port);
  void auto_start(bool enabled);
  void backup_retention(std::int32_t retention);
  // A part not given keeps the record's.
  std::expected<void, InstanceError> backup_schedule(const std::optional<std::string>& frequency,
                                                     const std::optional<std::string>& time);
  void idle_shutdown(std::optional<bool> enabled, std::optional<std::uint32_t> minutes);
  std::expected<void, InstanceError> launch_settings(const LaunchSettingsChange& change);
  void game_version(const std::optional<std::string>& mc_version, const std::optional<std::string>& loader_type,
                    const std::optional<std::string>& loader_version);

  // Saves when anything changed; returns the record as stored.
  std::expected<InstanceConfig, InstanceError> commit();

 private:
  SettingsBatch(InstanceManager& manager, InstanceGuard guard, InstanceConfig config)
      : manager_(&manager), guard_(std::move(guard)), config_(std::move(config)) {}

  InstanceManager* manager_;
  std::optional<InstanceGuard> guard_;
  std::optional<std::unique_lock<std::timed_mutex>> port_lock_;
  InstanceConfig config_;
  PortReservation reservation_;
  bool changed_ = false;
  bool port_changed_ = false;
  std::vector<std::string> notes_;  // logged once saved, naming the record as it was then
  std::optional<std::string> new_name_;
};

}  // namespace dravik::server::instance
