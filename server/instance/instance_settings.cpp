/*
 * Changes the stored settings of an instance and takes over its record after a restore. Each
 * setter opens a SettingsBatch, applies one change and commits it, so an error on the way returns
 * before the commit. The reload does its own work instead: under the instance guard it reads the
 * file, repairs the ports under the port-change lock, saves if needed, and only then updates the
 * registry and informs the port binder and the player tracker. The check functions change nothing.
 */
#include "server/instance/instance_settings.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>

#include "core/log/logging.hpp"
#include "core/model/instance_id.hpp"
#include "core/model/server_properties.hpp"
#include "server/instance/bounded_text_file.hpp"
#include "server/instance/log_target.hpp"
#include "server/instance/settings_batch.hpp"

namespace dravik::server::instance {
namespace {

constexpr std::size_t kBackupTimeLength = 5;  // "HH:MM"
constexpr int kHoursPerDay = 24;
constexpr int kMinutesPerHour = 60;

// Takes exactly two ASCII digits, so a sign, a space or a single digit gives nullopt. "07" becomes
// 0 * 10 + 7 = 7.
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
    // The registry still holds the record from before the restore; left in, it would clash with
    // the restored one over their common ports.
    if (other.id != restored.id) records.push_back(std::move(other));
  }
  const std::int32_t external = restored.external_mc_port;
  const bool takes_an_internal_port = std::ranges::any_of(
      records, [&](const InstanceConfig& other) { return other.internal_mc_port == external; });
  // Last place makes the restored record the one that moves when an external or internal port is
  // held twice.
  records.push_back(restored);
  // Left alone, repair_ports would settle this clash by moving the other record's internal port. 0
  // is no TCP port, so the external pass is certain to replace it: a restored external port 25701
  // that is another record's internal port becomes 0 and then the lowest free port from 25566.
  if (takes_an_internal_port) records.back().external_mc_port = 0;
  // Only the last flag matters: the other records are copies that are dropped on return.
  const bool changed = repair_ports(records, manager.panel_ports()).back() || takes_an_internal_port;
  restored = std::move(records.back());
  return changed;
}

}  // namespace

std::expected<void, InstanceError> check_external_port(const InstanceManager& manager, std::string_view id,
                                                       std::int32_t port) {
  return manager.check_external_port(id, port);
}

namespace {

// One change saved on its own: a batch of one.
template <class Change>
std::expected<InstanceConfig, InstanceError> change_one(InstanceManager& manager, const std::string& id,
                                                        Change change) {
  auto batch = SettingsBatch::open(manager, id);
  if (!batch) return std::unexpected(batch.error());
  // Returning here leaves the batch uncommitted, so a refused change is not saved.
  if (auto changed = change(*batch); !changed) return std::unexpected(changed.error());
  return batch->commit();
}

// Wraps a change that cannot fail so that it returns the expected value change_one tests. The
// wrapped lambda refers to the setter's own arguments, which works because change_one runs it
// before the setter returns.
template <class Apply>
auto always(Apply apply) {
  return [apply](SettingsBatch& batch) -> std::expected<void, InstanceError> {
    apply(batch);
    return {};
  };
}

}  // namespace

std::expected<InstanceConfig, InstanceError> set_external_port(InstanceManager& manager, const std::string& id,
                                                               std::int32_t port) {
  return change_one(manager, id, [&](SettingsBatch& batch) { return batch.external_port(port); });
}

std::expected<InstanceConfig, InstanceError> validate_launch_settings(InstanceManager& manager, const std::string& id,
                                                                      const LaunchSettingsChange& change) {
  return change_one(manager, id, [&](SettingsBatch& batch) { return batch.launch_settings(change); });
}

std::expected<InstanceConfig, InstanceError> set_auto_start(InstanceManager& manager, const std::string& id,
                                                            bool auto_start) {
  return change_one(manager, id, always([&](SettingsBatch& batch) { batch.auto_start(auto_start); }));
}

std::expected<InstanceConfig, InstanceError> set_backup_retention(InstanceManager& manager, const std::string& id,
                                                                  std::int32_t retention) {
  return change_one(manager, id, always([&](SettingsBatch& batch) { batch.backup_retention(retention); }));
}

std::expected<void, InstanceError> check_backup_schedule(std::string_view frequency, std::string_view time) {
  if (std::ranges::find(kBackupFrequencies, frequency) == std::end(kBackupFrequencies)) {
    return std::unexpected(InstanceError::invalid("backupFrequency must be one of off, daily, weekly or monthly"));
  }
  // Length and colon are tested before any digit is read, so "2:00" with its four characters is
  // refused.
  const auto hours = time.size() == kBackupTimeLength && time[2] == ':' ? two_digits(time.substr(0, 2)) : std::nullopt;
  // Parsed hours prove that the text has five characters, so the substr at 3 cannot go past the
  // end and throw.
  const auto minutes = hours ? two_digits(time.substr(3, 2)) : std::nullopt;
  // Two digits alone are not enough: "23:59" passes, while "24:00" and "12:60" parse but fall
  // outside the clock.
  if (!hours || !minutes || *hours >= kHoursPerDay || *minutes >= kMinutesPerHour) {
    return std::unexpected(InstanceError::invalid("backupTime must be HH:MM on the 24-hour clock, e.g. 02:00"));
  }
  return {};
}

std::expected<InstanceConfig, InstanceError> set_backup_schedule(InstanceManager& manager, const std::string& id,
                                                                 const std::optional<std::string>& frequency,
                                                                 const std::optional<std::string>& time) {
  return change_one(manager, id, [&](SettingsBatch& batch) { return batch.backup_schedule(frequency, time); });
}

std::expected<InstanceConfig, InstanceError> set_idle_shutdown(InstanceManager& manager, const std::string& id,
                                                               std::optional<bool> enabled,
                                                               std::optional<std::uint32_t> minutes) {
  return change_one(manager, id, always([&](SettingsBatch& batch) { batch.idle_shutdown(enabled, minutes); }));
}

namespace {

// The record a restore left in the instance folder, or why it cannot serve.
std::expected<InstanceConfig, std::string> read_restored_record(const std::filesystem::path& path,
                                                                 const std::string& id) {
  // A backup keeps links as links: one in the record's place is never
  // followed, or a restore could take settings (Java arguments among them)
  // from a file anywhere on the host.
  auto text = read_bounded_text_file_at(AT_FDCWD, path, kMaxRecordFileBytes, LinkPolicy::Refuse);
  if (!text) {
    if (text.error().code == std::errc::too_many_symbolic_link_levels) {
      return std::unexpected(std::string("its instance.json is a link, which a restore never follows"));
    }
    // These codes share one plain sentence, so a directory in the record's place is reported like
    // a missing file; other errors keep their own message.
    const bool missing = text.error().code == std::errc::no_such_file_or_directory ||
                         text.error().code == std::errc::invalid_argument ||
                         text.error().code == std::errc::is_a_directory;
    return std::unexpected(missing ? std::string("the backup holds no instance.json") : text.error().message);
  }
  auto config = core::model::read_instance_config(*text, id);
  if (!config) return std::unexpected(fmt::format("its instance.json cannot be read: {}", config.error().message));
  return std::move(*config);
}

}  // namespace

std::expected<InstanceConfig, InstanceError> reload_instance_config(InstanceManager& manager, const std::string& id) {
  const auto folder = core::model::instance_folder(manager.instances_dir(), id);
  if (!folder) return std::unexpected(InstanceError::not_found(fmt::format("Instance not found: {}", id)));
  // Held until the function returns, so other work that takes this instance's guard cannot come
  // between reading the file and updating the registry.
  auto guard = manager.lock_instance(id);
  if (!guard) return std::unexpected(guard.error());
  const std::filesystem::path path = *folder / core::model::kInstanceFileName;
  // The start-up scan loads a folder only under the id its record holds:
  // whatever the restored record says, it is written back under this one.
  bool write_back = false;
  auto config = read_restored_record(path, id);
  if (config) {
    // Has to be compared before the next line overwrites the id, or the difference would go
    // unnoticed and the file would keep the foreign id.
    write_back = config->id != id;
    config->id = id;
  } else {
    auto kept = manager.get_instance(id);
    if (!kept) return std::unexpected(kept.error());
    core::log::logger(kLogTarget)
        ->warn("Instance {} keeps its current settings after the restore: {}", id, config.error());
    config = std::move(*kept);
    // The file on disk is missing or unusable, so the kept record must be written out, or the next
    // start-up scan would skip this folder.
    write_back = true;
  }
  // Held from reading the other records' ports until the upsert, so another change made under this
  // lock cannot take the port chosen here before it is registered.
  auto port_lock = manager.lock_port_changes();
  if (!port_lock) return std::unexpected(port_lock.error());
  // The repair has to stay the left operand: with write_back first, a true value would
  // short-circuit and the ports would go unrepaired.
  if (repair_restored_ports(manager, *config) || write_back) {
    if (auto saved = core::model::save_instance_config(manager.instances_dir(), *config); !saved) {
      return std::unexpected(saved.error());
    }
  }
  // Comes after the save, so a failed write returns with the registry still holding the old
  // record.
  manager.upsert(*config);
  // Released before the notification, so the rebind neither holds up other port changes nor runs
  // under this lock. The instance guard is still held.
  port_lock->unlock();
  manager.notify_port_rebind(*config);
  // The console (and the tracker in it) outlives stops; its history would
  // otherwise be written over the restored players.json at the next join.
  if (const auto console = manager.find_console(id)) console->players().reload_history();
  core::log::logger(kLogTarget)->info("Reloaded instance config from disk after restore: '{}'", config->name);
  return std::move(*config);
}

// The general rules for key and value come first, and the numeric rules see only an entry that
// passed them. Either validator's message is returned as an Invalid error.
std::expected<void, InstanceError> check_property_change(std::string_view key, std::string_view value) {
  auto entry_ok = core::model::validate_property_entry(key, value);
  if (!entry_ok) return std::unexpected(InstanceError::invalid(entry_ok.error()));
  auto number_ok = core::model::validate_numeric_property(key, value);
  if (!number_ok) return std::unexpected(InstanceError::invalid(number_ok.error()));
  return {};
}

}  // namespace dravik::server::instance
