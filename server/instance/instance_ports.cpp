/*
 * Hands out, checks and repairs the internal and external port that each instance record carries,
 * working only on the values passed in: no lock is taken and no socket is opened here. Both
 * allocators turn a PortUsage into one flag per port and scan upward for a free number. The repair
 * builds a fresh PortUsage for each record it fixes and goes through the same allocators. A caller
 * must keep others from allocating between asking for a port and recording it, or two instances
 * can be given the same number.
 */
#include "server/instance/instance_ports.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace dravik::server::instance {
namespace {

using core::model::InstanceConfig;
using core::model::InstanceError;

bool contains(const std::vector<std::int32_t>& ports, std::int32_t port) {
  return std::ranges::find(ports, port) != ports.end();
}

bool is_panel_port(const PanelPorts& panel, std::int32_t port) {
  return port == panel.web_port || port == panel.mc_port || port == panel.public_port;
}

// One flag per TCP port, so a scan of the whole range stays linear however
// many instances are registered.
std::vector<bool> taken_ports(const PortUsage& usage) {
  // The extra slot lets a port index the vector directly: 65535 is the last index, and slot 0 is
  // never set.
  std::vector<bool> taken(kMaxTcpPort + 1, false);
  for (const auto* ports : {&usage.internal, &usage.external, &usage.held}) {
    for (std::int32_t port : *ports) {
      // Loaded records can carry any number, and one outside 1-65535 would index outside the
      // vector, a negative one as a huge size_t.
      if (is_tcp_port(port)) taken[static_cast<std::size_t>(port)] = true;
    }
  }
  return taken;
}

// The port must lie within 0-65535, since it is used as an index unchecked.
bool internal_candidate_taken(const std::vector<bool>& taken, const PanelPorts& panel, std::int32_t port) {
  return taken[static_cast<std::size_t>(port)] || is_panel_port(panel, port) || is_player_facing_port(port);
}

// Every record's ports but the one of record `replaced` that is being replaced.
PortUsage usage_without(const std::vector<InstanceConfig>& records, std::size_t replaced, bool replacing_external) {
  PortUsage usage;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Only the port being replaced is left out; the record's other port still counts as taken.
    // With internal 25700 and external 25565, replacing the external one keeps 25700 in use, so
    // the record cannot end up with the same number twice.
    if (i != replaced || replacing_external) usage.internal.push_back(records[i].internal_mc_port);
    if (i != replaced || !replacing_external) usage.external.push_back(records[i].external_mc_port);
    // Only other records count, so a single record under repair is treated as a first instance and
    // its external search starts at 25565; with two or more records it starts at 25566.
    if (i != replaced) usage.has_instances = true;
  }
  return usage;
}

bool external_needs_repair(const std::vector<InstanceConfig>& records, std::size_t index, const PanelPorts& panel) {
  const std::int32_t port = records[index].external_mc_port;
  if (!is_tcp_port(port) || port == panel.web_port || port == panel.mc_port) return true;
  // Must come before the duplicate search, because several records may share the public port.
  if (port == panel.public_port) return false;
  // Only earlier records are compared, so the first holder keeps a contested port: of two records
  // on 25570, the second one moves.
  return std::any_of(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(index),
                     [&](const InstanceConfig& earlier) { return earlier.external_mc_port == port; });
}

bool internal_needs_repair(const std::vector<InstanceConfig>& records, std::size_t index, const PanelPorts& panel) {
  const std::int32_t port = records[index].internal_mc_port;
  if (!is_tcp_port(port) || is_player_facing_port(port) || is_panel_port(panel, port)) return true;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The record's own external port is compared too, and so are those of later records: on such a
    // clash it is the internal port that moves.
    if (records[i].external_mc_port == port) return true;
    if (i < index && records[i].internal_mc_port == port) return true;
  }
  return false;
}

}  // namespace

PanelPorts panel_ports_of(const config::ServerConfig& config) {
  return PanelPorts{config.web_port, config.mc_port, config.public_port};
}

bool is_tcp_port(std::int32_t port) { return port >= 1 && port <= kMaxTcpPort; }

bool is_player_facing_port(std::int32_t port) { return port >= kFirstExternalPort && port <= kExternalPortMax; }

std::expected<std::int32_t, InstanceError> allocate_internal_port(const PortUsage& usage, const PanelPorts& panel) {
  std::int32_t highest = 0;
  for (std::int32_t port : usage.internal) {
    if (is_tcp_port(port)) highest = std::max(highest, port);
  }
  // Gaps below the highest port are not filled at first: internal ports 25700 and 25710 give base
  // 25711. With 65535 in use the base is 65536, the first loop does not run and the second one
  // searches from 25700.
  const std::int32_t base = highest == 0 ? kDefaultInternalPortBase : highest + 1;
  const auto taken = taken_ports(usage);
  for (std::int32_t port = base; port <= kMaxTcpPort; ++port) {
    if (!internal_candidate_taken(taken, panel, port)) return port;
  }
  for (std::int32_t port = kDefaultInternalPortBase; port < base && port <= kMaxTcpPort; ++port) {
    if (!internal_candidate_taken(taken, panel, port)) return port;
  }
  return std::unexpected(InstanceError::conflict(
      fmt::format("No free internal ports left in {}-{}", kDefaultInternalPortBase, kMaxTcpPort)));
}

std::expected<std::int32_t, InstanceError> allocate_external_port(const PortUsage& usage, const PanelPorts& panel) {
  const std::int32_t first = usage.has_instances ? kFurtherExternalPortMin : kFirstExternalPort;
  const auto taken = taken_ports(usage);
  for (std::int32_t port = first; port <= kExternalPortMax; ++port) {
    const bool panel_port = port == panel.web_port || port == panel.mc_port ||
                            (usage.has_instances && port == panel.public_port);
    if (!panel_port && !taken[static_cast<std::size_t>(port)]) return port;
  }
  return std::unexpected(InstanceError::conflict(
      fmt::format("No free player-facing ports left in {}-{} (free a port manually or lower EXTERNAL_PORT_MAX)",
                  first, kExternalPortMax)));
}

std::expected<void, InstanceError> check_external_port_rules(
    const std::map<std::string, InstanceConfig, std::less<>>& configs, const std::vector<std::int32_t>& reserved,
    const PanelPorts& panel, std::string_view id, std::int32_t port) {
  if (!is_tcp_port(port)) return std::unexpected(InstanceError::invalid("Port must be between 1 and 65535"));
  const auto own = configs.find(id);
  // Tested before the conflicts below, so sending an instance's current port again succeeds even
  // if the panel now uses that number. An id not in the map is no error; it only has no current
  // port to exempt.
  if ((own != configs.end() && own->second.external_mc_port == port) || port == panel.public_port) return {};
  if (port == panel.web_port || port == panel.mc_port) {
    return std::unexpected(InstanceError::conflict(fmt::format("Port {} is used by the panel itself", port)));
  }
  for (const auto& [other_id, other] : configs) {
    if (other_id != id && other.external_mc_port == port) {
      return std::unexpected(
          InstanceError::conflict(fmt::format("Port {} is already used by instance '{}'", port, other.name)));
    }
    // Instance `id` is not exempt here: its external port may not equal its own internal one
    // either.
    if (other.internal_mc_port == port) {
      return std::unexpected(InstanceError::conflict(
          fmt::format("Port {} is already used internally by instance '{}'", port, other.name)));
    }
  }
  if (contains(reserved, port)) {
    return std::unexpected(InstanceError::conflict(
        fmt::format("Port {} is being assigned to another instance right now; try again in a moment", port)));
  }
  return {};
}

std::vector<bool> repair_ports(std::vector<InstanceConfig>& records, const PanelPorts& panel) {
  std::vector<bool> changed(records.size(), false);
  // All external ports are settled before the internal pass, since an internal port equal to any
  // external one has to move and needs final numbers to be compared with.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!external_needs_repair(records, i, panel)) continue;
    // Later records count as taken although they are not repaired yet. With external ports 25565,
    // 25565 and 25566, the second record skips 25566 and gets 25567 if that is free, so the third
    // keeps its own.
    auto port = allocate_external_port(usage_without(records, i, true), panel);
    records[i].external_mc_port = port.value_or(kFirstExternalPort);
    changed[i] = true;
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!internal_needs_repair(records, i, panel)) continue;
    auto port = allocate_internal_port(usage_without(records, i, false), panel);
    // With no free internal port the record keeps its old number, and its flag stays as the
    // external pass left it.
    if (!port) continue;
    records[i].internal_mc_port = *port;
    changed[i] = true;
  }
  return changed;
}

}  // namespace dravik::server::instance
