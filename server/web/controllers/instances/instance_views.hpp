#pragma once

#include <nlohmann/json.hpp>

#include "core/model/instance_config.hpp"
#include "server/instance/instance_manager.hpp"

namespace dravik::server::web::controllers::instances {

// The instance object of the list, read, create, clone and update replies:
// the record and the registry's live reads for its id (running, ready,
// stopping reason, online players, idle countdown, the operation mark held),
// each read on its own, so the view is no single snapshot.
nlohmann::json build_instance_view(const instance::InstanceManager& instances,
                                   const core::model::InstanceConfig& config);

// {"instances":[view, ...]} in the registry's order.
nlohmann::json build_instance_list(const instance::InstanceManager& instances);

}  // namespace dravik::server::web::controllers::instances
