/*
 * Pins down how ports are chosen, checked and repaired for instances. Two allocators pick a port
 * from a usage summary and the panel's own ports, a rule check judges a port asked for by one
 * instance, and a repair pass rewrites bad ports across a list of records. They share one division
 * of the number space: 25565-25665 faces players and is closed to internal ports, while internal
 * ports start at 25700 by default. The inputs are plain values, so each table row states its whole
 * situation.
 */
#include "server/instance/instance_ports.hpp"

#include <gtest/gtest.h>

namespace dravik::server::instance {
namespace {

using core::model::InstanceConfig;
using core::model::InstanceError;

// In order: the panel's web port, its game port and the public port. With these values 25566 is
// blocked, so external allocation after the first instance begins at 25567.
const PanelPorts kPanel{25564, 25566, 25565};

// Stores the ports unchecked, so tests can build records with values such as 0 or 70000.
InstanceConfig record(std::string id, std::string name, std::int32_t internal, std::int32_t external) {
  InstanceConfig config;
  config.id = std::move(id);
  config.name = std::move(name);
  config.internal_mc_port = internal;
  config.external_mc_port = external;
  return config;
}

TEST(InternalPortAllocationTest, FollowsTheHighestPortAndSkipsTakenOnes) {
  struct Case {
    // The initialisers list internal ports, external ports, whether any instance is registered,
    // and ports held by other programs.
    PortUsage usage;
    PanelPorts panel;
    std::int32_t expected;
  };
  // The candidate is the highest usable internal port plus one, then moves up past taken ones:
  // 25700 with 25701 and 25702 in use gives 25703. The default 25700 applies when there is no
  // usable port to follow and is not a minimum, as 20000 leads to 20001.
  const Case cases[] = {
      {{{}, {}, false, {}}, kPanel, 25700},
      {{{25700}, {25565}, true, {}}, kPanel, 25701},
      {{{25700, 25710}, {25565, 25567}, true, {}}, kPanel, 25711},
      {{{30000}, {25565}, true, {}}, kPanel, 30001},
      {{{25700}, {25701, 25702}, true, {}}, kPanel, 25703},          // an external port is skipped
      {{{25700}, {}, true, {}}, {25701, 25702, 25565}, 25703},       // so are the panel's ports
      {{{-5, 70000}, {}, true, {}}, kPanel, 25700},                   // unusable stored ports are ignored
      {{{20000}, {}, true, {}}, kPanel, 20001},
      {{{25564}, {}, true, {}}, kPanel, 25666},                       // never into 25565-25665
      {{{65535, 25700}, {25701}, true, {}}, kPanel, 25702},           // past 65535: lowest free from 25700
      {{{}, {}, false, {25700, 25701}}, kPanel, 25702},           // ports another program holds are skipped
      {{{25700}, {}, true, {30000}}, kPanel, 25701},               // and are no base for the next one
  };
  for (const auto& [usage, panel, expected] : cases) {
    auto port = allocate_internal_port(usage, panel);
    ASSERT_TRUE(port) << expected;
    EXPECT_EQ(*port, expected);
  }
}

TEST(InternalPortAllocationTest, FailsWhenNothingIsLeftUpTo65535) {
  PortUsage usage{{}, {}, true, {}};
  // With 65535 taken there is nothing above it, and the second search from 25700 finds every port
  // in use. It does not go below 25700, so the result is a conflict.
  for (std::int32_t port = 25700; port <= 65535; ++port) usage.internal.push_back(port);
  auto port = allocate_internal_port(usage, kPanel);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().kind, InstanceError::Kind::Conflict);
  EXPECT_EQ(port.error().message, "No free internal ports left in 25700-65535");
}

TEST(ExternalPortAllocationTest, HandsOutTheLowestFreePlayerFacingPort) {
  struct Case {
    PortUsage usage;
    PanelPorts panel;
    std::int32_t expected;
  };
  // Unlike internal ports, these fill gaps from the bottom. The first instance is offered the
  // public port; later ones start at 25566. In the last row 25566 belongs to the panel and 25567
  // and 25568 are held elsewhere, which leaves 25569.
  const Case cases[] = {
      {{{}, {}, false, {}}, kPanel, 25565},
      {{{25700}, {25565}, true, {}}, kPanel, 25567},            // 25566 is the panel's game port
      {{{25700}, {25565}, true, {}}, {8080, 30000, 25565}, 25566},
      {{{25700}, {}, true, {}}, {8080, 30000, 25565}, 25566},    // 25565 only while nothing is registered
      {{{25700}, {0, -1}, true, {}}, {8080, 30000, 25565}, 25566},
      {{{25566}, {25565}, true, {}}, {8080, 30000, 25565}, 25567},  // an internal port blocks a candidate
      {{{}, {}, false, {}}, {25565, 25566, 9999}, 25567},        // even the first skips the web and game ports
      {{{25700}, {25565}, true, {}}, {8080, 30000, 25566}, 25567},  // the public port once an instance exists
      {{{25700}, {25565}, true, {25567, 25568}}, kPanel, 25569},  // ports another program holds are skipped
  };
  for (const auto& [usage, panel, expected] : cases) {
    auto port = allocate_external_port(usage, panel);
    ASSERT_TRUE(port) << expected;
    EXPECT_EQ(*port, expected);
  }
}

TEST(ExternalPortAllocationTest, FailsWhenTheRangeIsFull) {
  PortUsage usage{{25700}, {}, true, {}};
  // Fills all 100 ports of the range. The panel's web and game ports lie outside it here, so the
  // instances alone exhaust it, and the unused 25565 is not offered because an instance is
  // registered.
  for (std::int32_t port = 25566; port <= 25665; ++port) usage.external.push_back(port);
  auto port = allocate_external_port(usage, {8080, 30000, 25565});
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().kind, InstanceError::Kind::Conflict);
  EXPECT_EQ(port.error().message,
            "No free player-facing ports left in 25566-25665 (free a port manually or lower EXTERNAL_PORT_MAX)");
}

TEST(ExternalPortRulesTest, AcceptsOwnAndPublicPortsAndRefusesEveryClash) {
  const std::map<std::string, InstanceConfig, std::less<>> configs = {
      {"a", record("a", "Alpha", 25700, 25570)},
      {"b", record("b", "Beta", 25701, 25571)},
  };
  // Ports promised to another instance but not yet stored in its record; they count as taken.
  const std::vector<std::int32_t> reserved = {25590};
  struct Case {
    std::int32_t port;
    std::optional<InstanceError::Kind> kind;
    std::string message;
  };
  // The check runs on behalf of instance a. Its own external port is acceptable because nothing
  // would change, but its own internal port is refused like anyone else's.
  const Case cases[] = {
      {25570, std::nullopt, ""},  // its current port
      {25565, std::nullopt, ""},  // the public port, served by the public listener
      {25580, std::nullopt, ""},
      {0, InstanceError::Kind::Invalid, "Port must be between 1 and 65535"},
      {70000, InstanceError::Kind::Invalid, "Port must be between 1 and 65535"},
      {25571, InstanceError::Kind::Conflict, "Port 25571 is already used by instance 'Beta'"},
      {25701, InstanceError::Kind::Conflict, "Port 25701 is already used internally by instance 'Beta'"},
      {25700, InstanceError::Kind::Conflict, "Port 25700 is already used internally by instance 'Alpha'"},
      {25564, InstanceError::Kind::Conflict, "Port 25564 is used by the panel itself"},
      {25566, InstanceError::Kind::Conflict, "Port 25566 is used by the panel itself"},
      {25590, InstanceError::Kind::Conflict,
       "Port 25590 is being assigned to another instance right now; try again in a moment"},
  };
  for (const auto& [port, kind, message] : cases) {
    auto checked = check_external_port_rules(configs, reserved, kPanel, "a", port);
    if (!kind) {
      // GoogleTest evaluates the streamed text only when the expectation fails, so error() is not
      // read from a successful result.
      EXPECT_TRUE(checked) << port << ": " << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked) << port;
    EXPECT_EQ(checked.error().kind, *kind) << port;
    EXPECT_EQ(checked.error().message, message);
  }
}

TEST(PortRepairTest, RepairsMissingDuplicateAndMisplacedPortsOverAllRecords) {
  std::vector<InstanceConfig> records = {
      record("a", "A", 25800, 0),       // no external port yet
      record("b", "B", 25565, 25570),   // internal in the player-facing range
      record("c", "C", 25801, 25570),   // duplicate external
      record("d", "D", 25801, 25571),   // duplicate internal
      record("e", "E", 25571, 25572),   // internal = d's external... and in range
      record("f", "F", 30000, 25565),   // public port: may be shared
      record("g", "G", 70000, 25565),   // unusable internal
      record("h", "H", 25802, 25564),   // the panel's web port
      record("i", "I", 25803, 25803),   // internal = its own external
      record("j", "J", 25804, 25573),   // untouched
  };
  // The vector has one flag per record, in the same order, and is true if either port was changed.
  const std::vector<bool> changed = repair_ports(records, kPanel);
  const std::vector<bool> expected_changed = {true, true, true, true, true, false, true, true, true, false};
  EXPECT_EQ(changed, expected_changed);
  std::vector<std::pair<std::int32_t, std::int32_t>> ports;
  for (const auto& r : records) ports.emplace_back(r.internal_mc_port, r.external_mc_port);
  // An earlier record keeps a disputed port and the later one moves: b keeps 25570, c gets 25568.
  // New external ports go to a, c and h as 25567, 25568 and 25569. New internal ports run from
  // 30001 to 30005, because f's 30000 is the highest usable one although f comes after b; g's
  // 70000 does not count. For i, the internal port moves and the external one stays.
  const std::vector<std::pair<std::int32_t, std::int32_t>> expected = {
      {25800, 25567}, {30001, 25570}, {25801, 25568}, {30002, 25571}, {30003, 25572},
      {30000, 25565}, {30004, 25565}, {25802, 25569}, {30005, 25803}, {25804, 25573},
  };
  EXPECT_EQ(ports, expected);
}

TEST(PortRepairTest, FirstRecordAloneGetsTheFirstPorts) {
  std::vector<InstanceConfig> records = {record("a", "A", 25665, -1)};
  EXPECT_EQ(repair_ports(records, kPanel), std::vector<bool>{true});
  EXPECT_EQ(records[0].external_mc_port, 25565);
  // 25665 is the last port of the player-facing range, so it is replaced. As a misplaced port it
  // is no base for the next number either, which gives 25700 and not 25666.
  EXPECT_EQ(records[0].internal_mc_port, 25700);

  // 25564 and 25666 lie just outside the closed range on either side and are kept. The panel's
  // ports are moved away because 25564 would otherwise clash with its web port.
  std::vector<InstanceConfig> edges = {record("a", "A", 25564, 25570), record("b", "B", 25666, 25571)};
  EXPECT_EQ(repair_ports(edges, PanelPorts{8080, 30000, 25565}), (std::vector<bool>{false, false}));
}

}  // namespace
}  // namespace dravik::server::instance
