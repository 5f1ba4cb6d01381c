#include "server/instance/instance_deletion.hpp"

#include <system_error>

#include "core/log/logging.hpp"
#include "core/model/instance_id.hpp"
#include "server/instance/log_target.hpp"

namespace dravik::server::instance {
namespace {

using core::model::InstanceError;

constexpr const char* kNoActiveInstance = "none (legacy mode)";

std::expected<RemovedInstance, InstanceError> take_out(InstanceManager& manager, const std::string& id) {
  if (!core::model::is_valid_instance_id(id)) return std::unexpected(InstanceError::not_found("Instance not found"));
  auto guard = manager.lock_instance(id);
  if (!guard && guard.error().kind == InstanceError::Kind::NotFound) {
    return std::unexpected(InstanceError::not_found("Instance not found"));
  }
  if (!guard) return std::unexpected(guard.error());
  return manager.remove_instance(id);
}

std::expected<void, InstanceError> remove_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return {};
  std::filesystem::remove_all(folder, ec);
  if (ec) return std::unexpected(InstanceError::io(ec));
  return {};
}

}  // namespace

std::expected<void, InstanceError> delete_instance(InstanceManager& manager, const std::string& id) {
  auto removed = take_out(manager, id);
  if (!removed) return std::unexpected(removed.error());
  auto log = core::log::logger(kLogTarget);

  if (removed->process) {
    if (auto stop = manager.process_stopper()) {
      // A server that outlived its kill still holds the folder and the
      // ports: the instance goes back as it was.
      if (auto stopped = stop(*removed->process); !stopped) {
        manager.restore_instance(std::move(*removed));
        return stopped;
      }
    }
    removed->process.reset();
  }
  manager.notify_port_unbind(id);
  removed->ports.release();
  if (auto change = manager.repick_active_after_removal(id)) {
    log->info("Active instance is now {}", change->new_active_id.value_or(kNoActiveInstance));
  }
  if (auto forget = manager.removal_hook()) forget(id);
  if (auto gone = remove_folder(manager.instances_dir() / id); !gone) return gone;
  log->info("Deleted instance '{}'", removed->config.name);
  return {};
}

}  // namespace dravik::server::instance
