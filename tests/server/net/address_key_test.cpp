/*
 * Pins down the text address_key returns: a dotted IPv4 address comes back unchanged, an IPv6
 * address is cut to its first 64 bits in lower case, and text that is no plain address is returned
 * as it came.
 */
#include "server/net/address_key.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dravik::server::net {
namespace {

struct KeyCase {
  std::string address;
  std::string key;
};

class AddressKeyTable : public ::testing::TestWithParam<KeyCase> {};

// For 2001:db8:1:2:3:4:5:6 the first four groups stay, giving 2001:db8:1:2::/64; ::1 and :: have
// only zeros there, so both become ::/64.
TEST_P(AddressKeyTable, IPv4AsIsIPv6ByItsSlash64) { EXPECT_EQ(address_key(GetParam().address), GetParam().key); }

// The mapped form cb00:7109 is the bytes cb, 00, 71 and 09 in hex, which is 203.0.113.9.
INSTANTIATE_TEST_SUITE_P(
    Addresses, AddressKeyTable,
    ::testing::Values(KeyCase{"127.0.0.1", "127.0.0.1"}, KeyCase{"203.0.113.9", "203.0.113.9"},
                      // IPv4 clients on a dual-stack socket count as themselves.
                      KeyCase{"::ffff:203.0.113.9", "203.0.113.9"}, KeyCase{"::FFFF:cb00:7109", "203.0.113.9"},
                      KeyCase{"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
                      KeyCase{"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
                      KeyCase{"2001:DB8:1:2::1", "2001:db8:1:2::/64"}, KeyCase{"2001:db8:1:3::1", "2001:db8:1:3::/64"},
                      KeyCase{"::1", "::/64"}, KeyCase{"fe80::1", "fe80::/64"}, KeyCase{"::", "::/64"},
                      // Not an address: kept as it came.
                      KeyCase{"", ""}, KeyCase{"not an address", "not an address"}, KeyCase{"127.1", "127.1"},
                      KeyCase{"fe80::1%eth0", "fe80::1%eth0"},
                      KeyCase{std::string(100, '1'), std::string(100, '1')}));

// The fourth group is the last inside the prefix, so bb against bc must separate the keys.
TEST(AddressKey, OneSlash64IsOneKeyAndTheNextIsAnother) {
  EXPECT_EQ(address_key("2001:db8:aa:bb::1"), address_key("2001:db8:aa:bb:1234:5678:9abc:def0"));
  EXPECT_NE(address_key("2001:db8:aa:bb::1"), address_key("2001:db8:aa:bc::1"));
}

}  // namespace
}  // namespace dravik::server::net
