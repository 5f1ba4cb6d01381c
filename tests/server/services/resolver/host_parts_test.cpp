/*
 * Checks with two tables that port text becomes a signed 32-bit number or nothing, and that a host
 * string splits into a name and a port which stays unparsed text.
 */
#include <gtest/gtest.h>

#include "server/services/resolver/host_parts.hpp"

namespace dravik::server::services::resolver {
namespace {

TEST(PortNumberTest, SignedDecimalIn32Bits) {
  const struct {
    const char* text;
    std::optional<std::int32_t> number;
  } cases[] = {
      {"25565", 25565},      {"+25565", 25565},     {"-1", -1},           {"0", 0},
      {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN}, {"2147483648", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"-", std::nullopt},   {"+-1", std::nullopt}, {"12a", std::nullopt}, {" 1", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port_number(c.text), c.number) << c.text;
}

TEST(HostPartsTest, BracketsAndTheLastColon) {
  const struct {
    const char* host;
    const char* name;
    // An empty port and an absent one differ: "name:" gives "", "name" gives nullopt. Without
    // brackets the last colon splits, so "::1" becomes ":" and "1"; a closed bracket pair shields
    // its colons, and an unclosed one leaves the whole text as the name.
    std::optional<std::string_view> port;
  } cases[] = {
      {"play.example.com", "play.example.com", std::nullopt},
      {"play.example.com:25565", "play.example.com", "25565"},
      {"name:", "name", ""},
      {":25565", "", "25565"},
      {"::1", ":", "1"},
      {"[::1]:25565", "::1", "25565"},
      {"[::1]", "::1", std::nullopt},
      {"[::1]x", "::1", std::nullopt},
      {"[::1", "[::1", std::nullopt},
  };
  for (const auto& c : cases) {
    const HostParts parts = split_host(c.host);
    EXPECT_EQ(parts.name, c.name) << c.host;
    EXPECT_EQ(parts.port, c.port) << c.host;
  }
}

}  // namespace
}  // namespace dravik::server::services::resolver
