/*
 * Collects changes to a private copy of one instance's record and stores them together. open()
 * takes the instance guard and then the copy, the setters edit the copy and mark it changed, and
 * commit() writes the file, hands the record to the manager and only then runs the follow-ups. The
 * guard doubles as the sign that the batch is still open, and a port change adds a lock and a
 * reservation that live until the record is replaced.
 */
#include "server/instance/settings_batch.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log/logging.hpp"
#include "core/model/jvm_args.hpp"
#include "core/text/whitespace.hpp"
#include "server/instance/instance_settings.hpp"
#include "server/instance/log_target.hpp"

namespace dravik::server::instance {

// The guard moves into the batch, so the instance stays locked for as long as the caller keeps the
// batch uncommitted.
std::expected<SettingsBatch, InstanceError> SettingsBatch::open(InstanceManager& manager, const std::string& id) {
  auto guard = manager.lock_instance(id);
  if (!guard) return std::unexpected(guard.error());
  // Read under the guard, so a change made by another batch is the base of this one.
  auto config = manager.get_instance(id);
  if (!config) return std::unexpected(config.error());
  return SettingsBatch(manager, std::move(*guard), std::move(*config));
}

std::expected<void, InstanceError> SettingsBatch::external_port(std::int32_t port) {
  // Held from the check to the commit, so no other change takes the port meanwhile.
  if (!port_lock_) {
    auto port_lock = manager_->lock_port_changes();
    if (!port_lock) return std::unexpected(port_lock.error());
    port_lock_ = std::move(*port_lock);
  }
  auto reservation = manager_->reserve_external_port(config_.id, port);
  if (!reservation) return std::unexpected(reservation.error());
  // Replaced only after the new reservation succeeded, so a refused second port leaves the first
  // one reserved and in the record.
  reservation_ = std::move(*reservation);
  config_.external_mc_port = port;
  changed_ = port_changed_ = true;
  notes_.push_back(fmt::format("Instance '{}' external port -> {}", config_.name, port));
  return {};
}

void SettingsBatch::auto_start(bool enabled) {
  config_.auto_start = enabled;
  changed_ = true;
}

void SettingsBatch::backup_retention(std::int32_t retention) {
  config_.backup_retention = retention;
  changed_ = true;
  notes_.push_back(fmt::format("Instance '{}' backup retention -> {}", config_.name, retention));
}

// The pair is checked as it would be stored. Given only a new time, it is checked together with
// the recorded frequency, and neither field changes if the check fails.
std::expected<void, InstanceError> SettingsBatch::backup_schedule(const std::optional<std::string>& frequency,
                                                                  const std::optional<std::string>& time) {
  const std::string new_frequency = frequency.value_or(config_.backup_frequency);
  const std::string new_time = time.value_or(config_.backup_time);
  if (auto valid = check_backup_schedule(new_frequency, new_time); !valid) return valid;
  config_.backup_frequency = new_frequency;
  config_.backup_time = new_time;
  changed_ = true;
  return {};
}

void SettingsBatch::idle_shutdown(std::optional<bool> enabled, std::optional<std::uint32_t> minutes) {
  if (enabled) config_.idle_shutdown_enabled = *enabled;
  if (minutes) {
    // An out-of-range value is moved to the nearer limit, not refused, so the note below reports
    // the minutes stored, which may differ from those asked for.
    config_.idle_shutdown_minutes = std::clamp<std::uint32_t>(*minutes, kMinIdleShutdownMinutes,
                                                              static_cast<std::uint32_t>(kMaxIdleShutdownMinutes));
  }
  changed_ = true;
  notes_.push_back(fmt::format("Instance '{}' idle shutdown -> enabled={}, {} minutes", config_.name,
                               config_.idle_shutdown_enabled, config_.idle_shutdown_minutes));
}

// The arguments are the only part that can be refused, so they are handled before the name is
// touched. A name that is blank after trimming counts as not given and keeps the old one.
std::expected<void, InstanceError> SettingsBatch::launch_settings(const LaunchSettingsChange& change) {
  std::optional<std::string> name;
  if (change.name) {
    if (std::string trimmed = core::text::trim(*change.name); !trimmed.empty()) name = std::move(trimmed);
  }
  if (change.java_args) {
    auto java_args = core::model::sanitize_java_args(*change.java_args, manager_->host_total_memory());
    if (!java_args) return std::unexpected(java_args.error());
    config_.java_args = std::move(*java_args);
  }
  if (name) {
    config_.name = *name;
    // Kept apart from the record so that commit() calls the rename hook only when a name was set.
    new_name_ = std::move(name);
  }
  changed_ = true;
  return {};
}

void SettingsBatch::game_version(const std::optional<std::string>& mc_version,
                                 const std::optional<std::string>& loader_type,
                                 const std::optional<std::string>& loader_version) {
  if (mc_version) config_.minecraft_version = *mc_version;
  if (loader_type) core::model::set_loader_type(config_, *loader_type);
  if (loader_version) core::model::set_loader_version(config_, *loader_version);
  changed_ = true;
}

std::expected<InstanceConfig, InstanceError> SettingsBatch::commit() {
  // Both successful ways out reset the guard, so a second commit ends here.
  if (!guard_) return std::unexpected(InstanceError::invalid("The settings were already saved."));
  if (!changed_) {
    guard_.reset();
    return config_;
  }
  // The file comes first: if writing fails, the manager still has the old record, and the batch
  // keeps its guard and reservation.
  if (auto saved = core::model::save_instance_config(manager_->instances_dir(), config_); !saved) {
    return std::unexpected(saved.error());
  }
  // The reservation goes along with the record, so the port is not free between the two.
  if (!manager_->replace_if_present(config_, std::move(reservation_))) {
    return std::unexpected(InstanceError::not_found(fmt::format("Instance not found: {}", config_.id)));
  }
  // Other port changes may proceed only now that the record carrying the new port has been handed
  // over.
  port_lock_.reset();
  // Served anew even when the port stayed, as a saved port change always is.
  if (port_changed_) manager_->notify_port_rebind(config_);
  // The rebind above still runs under the guard; the logging and the rename hook below run without
  // it.
  guard_.reset();
  const auto log = core::log::logger(kLogTarget);
  for (const auto& note : notes_) log->info("{}", note);
  if (new_name_) {
    if (auto hook = manager_->rename_hook()) hook(config_.id, *new_name_);
  }
  return config_;
}

}  // namespace dravik::server::instance
