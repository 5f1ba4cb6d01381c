/*
 * Picks the local port for a game connection by trying sources from the most specific to the most
 * general and returning at the first hit.
 */
#include "server/multiplexer/backend_port.hpp"

#include "server/instance/instance_manager.hpp"
#include "server/instance/host_lookup.hpp"

namespace dravik::server::multiplexer {

namespace {

// Keeps the lower 16 bits without a range check: 25565 stays as it is, while 65537 would become 1.
std::uint16_t low_bits(std::int32_t port) { return static_cast<std::uint16_t>(port); }

}  // namespace

std::uint16_t resolve_backend_port(const instance::InstanceManager* registry, const config::ConfigStore& config,
                                   std::optional<std::string_view> server_address,
                                   const std::optional<core::model::InstanceConfig>& bound,
                                   std::uint16_t default_port) {
  if (!registry) return default_port;
  if (bound) return low_bits(bound->internal_mc_port);
  // A host name that matches no instance is not an error; the search goes on with the public port.
  if (server_address) {
    if (auto found = find_instance_by_hostname(*registry, *server_address)) return low_bits(found->internal_mc_port);
  }
  if (auto on_public = registry->find_instance_by_external_port(config.current_server_config().public_port)) {
    return low_bits(on_public->internal_mc_port);
  }
  if (auto active = registry->active_instance()) return low_bits(active->internal_mc_port);
  return default_port;
}

}  // namespace dravik::server::multiplexer
