#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "server/web/http/connection_client.hpp"
#include "server/net/relay_port_registry.hpp"

namespace dravik::tests {
namespace {

namespace web = server::web;
namespace ip = boost::asio::ip;

// Goes through address_text, so rows compare canonical spellings: FD00:0:0:0:0:0:0:5 comes out as
// fd00::5. make_address throws on bad text, so `peer` must be a valid address.
std::string address_for(std::optional<std::string> peer, std::optional<std::string_view> header) {
  std::optional<ip::address> peer_address;
  if (peer) peer_address = ip::make_address(*peer);
  return server::net::address_text(server::net::client_address(peer_address, header));
}

TEST(ClientAddressTest, RelayHeaderIsHonouredOnlyFromLoopback) {
  struct Case {
    const char* peer;  // nullptr: no peer recorded
    std::optional<std::string_view> header;
    const char* expected;
  };
  const Case cases[] = {
      {"127.0.0.1", "  203.0.113.5 ", "203.0.113.5"},
      {"127.0.0.1", "\t203.0.113.5", "203.0.113.5"},
      {"127.0.0.2", "203.0.113.5", "203.0.113.5"},
      {"::1", "fd00::5", "fd00::5"},
      {"::1", "FD00:0:0:0:0:0:0:5", "fd00::5"},
      {"127.0.0.1", "2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"127.0.0.1", std::nullopt, "127.0.0.1"},
      {"127.0.0.1", "203.0.113.5, 198.51.100.7", "127.0.0.1"},
      {"127.0.0.1", "203.0.113.5:8080", "127.0.0.1"},
      {"127.0.0.1", "[fd00::5]", "127.0.0.1"},
      {"127.0.0.1", "fe80::1%1", "127.0.0.1"},
      {"127.0.0.1", "203.0.113.005", "127.0.0.1"},
      {"127.0.0.1", "unknown", "127.0.0.1"},
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", "203.0.113.5\x7f", "127.0.0.1"},
      {"::1", "203.0.113.\xc2\xa0", "::1"},
      {"::ffff:127.0.0.1", "203.0.113.5", "::ffff:127.0.0.1"},
      {"198.51.100.7", "203.0.113.5", "198.51.100.7"},
      {"2001:db8::7", "203.0.113.5", "2001:db8::7"},
      {nullptr, "203.0.113.5", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.peer ? c.peer : "<none>") + " / " + std::string(c.header.value_or("<none>")));
    EXPECT_EQ(address_for(c.peer ? std::optional<std::string>(c.peer) : std::nullopt, c.header), c.expected);
  }
}

// An address stored as the relayed client wins over the peer; with neither, the answer is
// 127.0.0.1.
TEST(ClientAddressTest, AConnectionStandsForItsRelayedClientElseItsPeer) {
  const ip::tcp::endpoint peer{ip::make_address("127.0.0.1"), 4000};
  EXPECT_EQ(server::net::address_text(web::http::client_address(web::http::ConnectionInfo{peer, std::nullopt})), "127.0.0.1");
  EXPECT_EQ(server::net::address_text(web::http::client_address(web::http::ConnectionInfo{peer, ip::make_address("203.0.113.5")})),
            "203.0.113.5");
  EXPECT_EQ(server::net::address_text(web::http::client_address(web::http::ConnectionInfo{{}, std::nullopt})), "127.0.0.1");
}

// Two adds need two removes; the third remove has no add left to match and must leave the port
// absent.
TEST(RelayPortRegistryTest, APortCountsUntilEachOfItsConnectionsIsRemoved) {
  server::net::RelayPortRegistry ports;
  EXPECT_FALSE(ports.contains(40000));
  ports.add(40000);
  ports.add(40000);
  ports.remove(40000);
  EXPECT_TRUE(ports.contains(40000));
  ports.remove(40000);
  ports.remove(40000);
  EXPECT_FALSE(ports.contains(40000));
}

TEST(ClientAddressTest, LoopbackPeers) {
  for (const char* peer : {"127.0.0.1", "127.255.255.254", "::1"}) {
    EXPECT_TRUE(server::net::is_loopback_peer(ip::make_address(peer))) << peer;
  }
  for (const char* peer : {"::ffff:127.0.0.1", "128.0.0.1", "0.0.0.0", "::", "::2"}) {
    EXPECT_FALSE(server::net::is_loopback_peer(ip::make_address(peer))) << peer;
  }
}

}  // namespace
}  // namespace dravik::tests
