/*
 * Picks the instance a request is meant for, from its Host header or from a path segment. Both
 * resolvers try a chain of registry lookups and return the first hit, so the order of the steps
 * decides which instance wins when several would match. The active instance ends both chains.
 */
#include "server/services/resolver/instance_resolver.hpp"

#include "core/text/whitespace.hpp"
#include "server/instance/host_lookup.hpp"

namespace dravik::server::services::resolver {

namespace {

using core::model::InstanceConfig;

// An empty port gives an empty result, so callers can pass the outcome of parse_port_number
// straight in and move on to their next lookup.
std::optional<InstanceConfig> by_port(const instance::InstanceLookup& registry, std::optional<std::int32_t> port) {
  if (!port) return std::nullopt;
  if (auto found = registry.find_instance_by_external_port(*port)) return found;
  return registry.find_instance_by_internal_port(*port);
}

}  // namespace

std::optional<InstanceConfig> resolve_instance_from_host(const config::ConfigStore& config,
                                                         const instance::InstanceLookup& registry,
                                                         std::optional<std::string_view> host) {
  if (!host) return std::nullopt;
  // Must stay a named local: the parts split from it below are views into this string.
  const std::string trimmed = core::text::trim(*host);
  if (trimmed.empty()) return registry.active_instance();
  const HostParts parts = split_host(trimmed);
  if (parts.port) {
    // A port that is malformed or that no instance owns does not end the search; the name is tried
    // next.
    if (auto found = by_port(registry, parse_port_number(*parts.port))) return found;
  }
  if (auto found = instance::find_instance_by_hostname(registry, parts.name)) return found;
  if (auto found = registry.find_instance_by_external_port(config.current_server_config().public_port)) return found;
  return registry.active_instance();
}

std::optional<InstanceConfig> resolve_instance_segment(const instance::InstanceLookup& registry,
                                                       std::string_view segment) {
  const std::string trimmed = core::text::trim(segment);
  // A segment such as "25565" is tried as a port before it is tried as an id, so a port owner wins
  // over an instance with that id.
  if (auto found = by_port(registry, parse_port_number(trimmed))) return found;
  if (auto found = registry.get_instance(trimmed)) return std::move(*found);
  if (auto found = instance::find_instance_by_hostname(registry, trimmed)) return found;
  return registry.active_instance();
}

}  // namespace dravik::server::services::resolver
