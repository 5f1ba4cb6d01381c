#include "server/instance/instance_settings.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log/logging.hpp"
#include "core/model/instance_id.hpp"
#include "core/model/server_properties.hpp"
#include "core/text/whitespace.hpp"
#include "server/instance/bounded_text_file.hpp"
#include "core/model/jvm_args.hpp"
#include "server/instance/log_target.hpp"

namespace dravik::server::instance {
namespace {

constexpr std::size_t kBackupTimeLength = 5;  // "HH:MM"
constexpr int kHoursPerDay = 24;
constexpr int kMinutesPerHour = 60;

std::uint32_t clamp_idle_minutes(std::uint32_t minutes) {
  return std::clamp<std::uint32_t>(minutes, kMinIdleShutdownMinutes, static_cast<std::uint32_t>(kMaxIdleShutdownMinutes));
}

std::optional<int> two_digits(std::string_view text) {
  if (text.size() != 2 || text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') return std::nullopt;
  return (text[0] - '0') * 10 + (text[1] - '0');
}

// Repairs the ports of a restored record against the other records, which
// keep theirs: the restored one goes last, and an external port equal to
// another record's internal one is given up so no other record is touched.
// True when the restored record changed.
bool repair_restored_ports(const InstanceManager& manager, InstanceConfig& restored) {
  std::vector<InstanceConfig> records;
  for (auto& other : manager.list_instances()) {
    if (other.id != restored.id) records.push_back(std::move(other));
  }
  const std::int32_t external = restored.external_mc_port;
  const bool takes_an_internal_port = std::ranges::any_of(
      records, [&](const InstanceConfig& other) { return other.internal_mc_port == external; });
  records.push_back(restored);
  if (takes_an_internal_port) records.back().external_mc_port = 0;
  const bool changed = repair_ports(records, manager.panel_ports()).back() || takes_an_internal_port;
  restored = std::move(records.back());
  return changed;
}

}  // namespace

std::expected<void, InstanceError> check_external_port(const InstanceManager& manager, std::string_view id,
                                                       std::int32_t port) {
  return manager.check_external_port(id, port);
}

std::expected<InstanceConfig, InstanceError> set_external_port(InstanceManager& manager, const std::string& id,
                                                               std::int32_t port) {
  auto guard = manager.lock_instance(id);
  if (!guard) return std::unexpected(guard.error());
  auto port_lock = manager.lock_port_changes();
  if (!port_lock) return std::unexpected(port_lock.error());
  auto config = manager.get_instance(id);
  if (!config) return std::unexpected(config.error());
  auto reservation = manager.reserve_external_port(id, port);
  if (!reservation) return std::unexpected(reservation.error());
  config->external_mc_port = port;
  if (auto saved = core::model::save_instance_config(manager.instances_dir(), *config); !saved) {
    return std::unexpected(saved.error());
  }
  if (!manager.replace_if_present(*config, std::move(*reservation))) {
    return std::unexpected(InstanceError::not_found(fmt::format("Instance not found: {}", id)));
  }
  port_lock->unlock();
  manager.notify_port_rebind(*config);
  core::log::logger(kLogTarget)->info("Instance '{}' external port -> {}", config->name, port);
  return config;
}

std::expected<InstanceConfig, InstanceError> validate_launch_settings(InstanceManager& manager, const std::string& id,
                                                                      const LaunchSettingsChange& change) {
  std::optional<std::string> new_name;
  if (change.name) {
    if (std::string trimmed = core::text::trim(*change.name); !trimmed.empty()) new_name = std::move(trimmed);
  }
  const std::uint64_t host_memory = manager.host_total_memory();
  auto saved = manager.modify_instance(id, [&](InstanceConfig& config) -> std::expected<void, InstanceError> {
    if (new_name) config.name = *new_name;
    if (change.java_args) {
      auto java_args = core::model::sanitize_java_args(*change.java_args, host_memory);
      if (!java_args) return std::unexpected(java_args.error());
      config.java_args = std::move(*java_args);
    }
    return {};
  });
  if (saved && new_name) {
    if (auto hook = manager.rename_hook()) hook(id, *new_name);
  }
  return saved;
}

std::expected<InstanceConfig, InstanceError> set_auto_start(InstanceManager& manager, const std::string& id,
                                                            bool auto_start) {
  return manager.modify_instance(id, [&](InstanceConfig& config) -> std::expected<void, InstanceError> {
    config.auto_start = auto_start;
    return {};
  });
}

std::expected<InstanceConfig, InstanceError> set_backup_retention(InstanceManager& manager, const std::string& id,
                                                                  std::int32_t retention) {
  auto saved = manager.modify_instance(id, [&](InstanceConfig& config) -> std::expected<void, InstanceError> {
    config.backup_retention = retention;
    return {};
  });
  if (saved) core::log::logger(kLogTarget)->info("Instance '{}' backup retention -> {}", saved->name, retention);
  return saved;
}

std::expected<void, InstanceError> check_backup_schedule(std::string_view frequency, std::string_view time) {
  if (std::ranges::find(kBackupFrequencies, frequency) == std::end(kBackupFrequencies)) {
    return std::unexpected(InstanceError::invalid("backupFrequency must be one of off, daily, weekly or monthly"));
  }
  const auto hours = time.size() == kBackupTimeLength && time[2] == ':' ? two_digits(time.substr(0, 2)) : std::nullopt;
  const auto minutes = hours ? two_digits(time.substr(3, 2)) : std::nullopt;
  if (!hours || !minutes || *hours >= kHoursPerDay || *minutes >= kMinutesPerHour) {
    return std::unexpected(InstanceError::invalid("backupTime must be HH:MM on the 24-hour clock, e.g. 02:00"));
  }
  return {};
}

std::expected<InstanceConfig, InstanceError> set_backup_schedule(InstanceManager& manager, const std::string& id,
                                                                 const std::optional<std::string>& frequency,
                                                                 const std::optional<std::string>& time) {
  return manager.modify_instance(id, [&](InstanceConfig& config) -> std::expected<void, InstanceError> {
    const std::string& new_frequency = frequency ? *frequency : config.backup_frequency;
    const std::string& new_time = time ? *time : config.backup_time;
    if (auto valid = check_backup_schedule(new_frequency, new_time); !valid) return valid;
    config.backup_frequency = new_frequency;
    config.backup_time = new_time;
    return {};
  });
}

std::expected<InstanceConfig, InstanceError> set_idle_shutdown(InstanceManager& manager, const std::string& id,
                                                               std::optional<bool> enabled,
                                                               std::optional<std::uint32_t> minutes) {
  auto saved = manager.modify_instance(id, [&](InstanceConfig& config) -> std::expected<void, InstanceError> {
    if (enabled) config.idle_shutdown_enabled = *enabled;
    if (minutes) config.idle_shutdown_minutes = clamp_idle_minutes(*minutes);
    return {};
  });
  if (saved) {
    core::log::logger(kLogTarget)
        ->info("Instance '{}' idle shutdown -> enabled={}, {} minutes", saved->name, saved->idle_shutdown_enabled,
               saved->idle_shutdown_minutes);
  }
  return saved;
}

std::expected<InstanceConfig, InstanceError> reload_instance_config(InstanceManager& manager, const std::string& id) {
  const auto folder = core::model::instance_folder(manager.instances_dir(), id);
  if (!folder) return std::unexpected(InstanceError::not_found(fmt::format("Instance not found: {}", id)));
  auto guard = manager.lock_instance(id);
  if (!guard) return std::unexpected(guard.error());
  const std::filesystem::path path = *folder / core::model::kInstanceFileName;
  auto text = read_bounded_text_file(path);
  if (!text) {
    const bool missing = text.error().code == std::errc::no_such_file_or_directory ||
                         text.error().code == std::errc::invalid_argument;
    return std::unexpected(missing ? InstanceError::io(fmt::format("instance.json not found after restore: {}",
                                                                   path.string()))
                                   : InstanceError::io(text.error().message));
  }
  auto config = core::model::read_instance_config(*text, id);
  if (!config) {
    return std::unexpected(InstanceError::invalid(
        fmt::format("Could not parse instance config after restore: {}", config.error().message)));
  }
  if (config->id.empty()) {
    return std::unexpected(
        InstanceError::invalid(fmt::format("Could not parse instance config after restore: {}", path.string())));
  }
  config->id = id;
  auto port_lock = manager.lock_port_changes();
  if (!port_lock) return std::unexpected(port_lock.error());
  if (repair_restored_ports(manager, *config)) {
    if (auto saved = core::model::save_instance_config(manager.instances_dir(), *config); !saved) {
      return std::unexpected(saved.error());
    }
  }
  manager.upsert(*config);
  port_lock->unlock();
  manager.notify_port_rebind(*config);
  // The console (and the tracker in it) outlives stops; its history would
  // otherwise be written over the restored players.json at the next join.
  if (const auto console = manager.find_console(id)) console->players().reload_history();
  core::log::logger(kLogTarget)->info("Reloaded instance config from disk after restore: '{}'", config->name);
  return std::move(*config);
}

std::expected<void, InstanceError> check_property_change(std::string_view key, std::string_view value) {
  auto entry_ok = core::model::validate_property_entry(key, value);
  if (!entry_ok) return std::unexpected(InstanceError::invalid(entry_ok.error()));
  auto number_ok = core::model::validate_numeric_property(key, value);
  if (!number_ok) return std::unexpected(InstanceError::invalid(number_ok.error()));
  return {};
}

}  // namespace dravik::server::instance
