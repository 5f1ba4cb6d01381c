#include "server/services/backups/lifecycle_instance_holder.hpp"

namespace dravik::server::services {

LifecycleInstanceHolder::LifecycleInstanceHolder(std::shared_ptr<instance::InstanceLifecycle> lifecycle)
    : lifecycle_(std::move(lifecycle)) {}

std::expected<std::unique_ptr<HeldInstance>, core::model::InstanceError> LifecycleInstanceHolder::hold(
    const std::string& id, instance::OperationKind /*kind*/) {
  return std::unexpected(core::model::InstanceError::io(id + ": instances cannot be held yet"));
}

}  // namespace dravik::server::services
