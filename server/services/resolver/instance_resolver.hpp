#pragma once

#include <optional>
#include <string_view>

#include "core/model/instance_config.hpp"
#include "server/services/resolver/host_parts.hpp"
#include "server/config/config_store.hpp"
#include "server/instance/instance_lookup.hpp"

namespace dravik::server::services::resolver {

// The instance a launcher's Host header names: none without a header; the
// active instance for a blank one; else the owner of the header's port
// (external, then internal), the instance the host name matches, the owner
// of the panel's public port, and finally the active instance.
std::optional<core::model::InstanceConfig> resolve_instance_from_host(const config::ConfigStore& config,
                                                                      const instance::InstanceLookup& registry,
                                                                      std::optional<std::string_view> host);

// The instance a leading path segment names: the owner of it as a port
// (external, then internal), the instance with it as id, the instance it
// matches as a host name, else the active instance.
std::optional<core::model::InstanceConfig> resolve_instance_segment(const instance::InstanceLookup& registry,
                                                                    std::string_view segment);

}  // namespace dravik::server::services::resolver
