#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/model/instance_config.hpp"
#include "server/config/config_store.hpp"

namespace dravik::server::instance {
class InstanceManager;
}

namespace dravik::server::multiplexer {

// Where a game connection goes on 127.0.0.1: the listener's own instance,
// else the instance the host names, the one on the public port, the active
// one, and last `default_port` (also whenever there is no registry).
std::uint16_t resolve_backend_port(const instance::InstanceManager* registry, const config::ConfigStore& config,
                                   std::optional<std::string_view> server_address,
                                   const std::optional<core::model::InstanceConfig>& bound,
                                   std::uint16_t default_port);

}  // namespace dravik::server::multiplexer
