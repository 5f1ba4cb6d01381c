#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/model/instance_config.hpp"

namespace dravik::server::instance {
class InstanceLookup;
}

namespace dravik::server::instance {

// The host a player typed, as matched: cut at the first NUL, trimmed of
// Unicode white space and fully lower-cased. Empty matches nothing.
std::string normalise_host(std::string_view text);

// An instance's name as a host label: trimmed, lower-cased, and every
// character but an ASCII letter or digit turned into one "-".
std::string instance_slug(std::string_view name);

// The instance a host names: by its subdomain (against the whole host, then
// the first label), else by its id or slug (whole host, then first label).
// The first match in `instances` order wins; a name claimed by two instances
// is logged once at WARN.
std::optional<core::model::InstanceConfig> find_instance_by_hostname(
    std::span<const core::model::InstanceConfig> instances, std::string_view host);

// The same over the registry's instances in id order.
std::optional<core::model::InstanceConfig> find_instance_by_hostname(const instance::InstanceLookup& registry,
                                                                     std::string_view host);

}  // namespace dravik::server::instance
