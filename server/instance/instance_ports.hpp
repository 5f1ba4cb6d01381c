#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/instance_config.hpp"
#include "core/model/instance_error.hpp"
#include "server/config/server_config.hpp"

namespace dravik::server::instance {

inline constexpr std::int32_t kDefaultInternalPortBase = 25700;
inline constexpr std::int32_t kFirstExternalPort = 25565;
inline constexpr std::int32_t kFurtherExternalPortMin = 25566;
inline constexpr std::int32_t kExternalPortMax = 25665;  // EXTERNAL_PORT_MAX
inline constexpr std::int32_t kMaxTcpPort = 65535;

// The panel's own listeners: the admin web port, the legacy server's game
// port and the public multiplexer port.
struct PanelPorts {
  std::int32_t web_port = config::kDefaultWebPort;
  std::int32_t mc_port = config::kDefaultMcPort;
  std::int32_t public_port = config::kDefaultPublicPort;
};

PanelPorts panel_ports_of(const config::ServerConfig& config);

// The ports of every registered instance and of every reservation in
// progress (creations, clones, port changes, deletions whose server still
// stops), as the allocators see them.
struct PortUsage {
  std::vector<std::int32_t> internal;
  std::vector<std::int32_t> external;
  bool has_instances = false;  // something is registered or reserved
  // Ports another program on this host was found holding: handed out as
  // neither kind, and no base for the next internal port.
  std::vector<std::int32_t> held;
};

bool is_tcp_port(std::int32_t port);
bool is_player_facing_port(std::int32_t port);  // 25565-25665

// One above the highest internal port in use (25700 when none), skipping
// every port in use either way or held, the panel's ports and the
// player-facing range; past 65535 it looks again from 25700. Conflict when
// nothing is free.
std::expected<std::int32_t, core::model::InstanceError> allocate_internal_port(const PortUsage& usage,
                                                                               const PanelPorts& panel);

// The lowest free port from 25565 (only while nothing is registered) or
// 25566 up to 25665, skipping ports in use either way or held and the
// panel's web and game ports (and the public port once an instance exists).
std::expected<std::int32_t, core::model::InstanceError> allocate_external_port(const PortUsage& usage,
                                                                               const PanelPorts& panel);

// Why instance `id` cannot take `port` as its external port. Its current port
// and the public port are always accepted; the panel's web and game ports,
// another instance's external port, any instance's internal port and a port
// reserved for work in progress are refused.
std::expected<void, core::model::InstanceError> check_external_port_rules(
    const std::map<std::string, core::model::InstanceConfig, std::less<>>& configs,
    const std::vector<std::int32_t>& reserved, const PanelPorts& panel, std::string_view id, std::int32_t port);

// The start-up repair over every loaded record, in the given order. External
// ports first (kept when usable and unique, the public port may be shared),
// then internal ports (outside 1-65535, in the player-facing range, a panel
// port, a duplicate or another record's external port). Returns, per record,
// whether it changed.
std::vector<bool> repair_ports(std::vector<core::model::InstanceConfig>& records, const PanelPorts& panel);

}  // namespace dravik::server::instance
