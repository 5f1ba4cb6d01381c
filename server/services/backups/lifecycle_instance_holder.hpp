#pragma once

#include <memory>

#include "server/instance/instance_lifecycle.hpp"
#include "server/services/backups/held_instance.hpp"

namespace dravik::server::services {

// Holds instances of the registry through their operation mark, and stops
// and starts them through the lifecycle under that mark.
class LifecycleInstanceHolder final : public InstanceHolder {
 public:
  explicit LifecycleInstanceHolder(std::shared_ptr<instance::InstanceLifecycle> lifecycle);

  std::expected<std::unique_ptr<HeldInstance>, core::model::InstanceError> hold(
      const std::string& id, instance::OperationKind kind) override;

 private:
  std::shared_ptr<instance::InstanceLifecycle> lifecycle_;
};

}  // namespace dravik::server::services
