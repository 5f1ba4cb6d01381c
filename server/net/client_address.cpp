/*
 * Decides which address a request counts as coming from. The connection's peer is the answer
 * unless it is loopback and brings a header that parses as a single address.
 */
#include "server/net/client_address.hpp"

#include <algorithm>

#include "core/text/whitespace.hpp"

namespace dravik::server::net {

namespace ip = boost::asio::ip;

namespace {

bool is_visible_ascii_or_tab(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

// One address in full: no port, brackets, list or zone index.
std::optional<ip::address> parse_single_address(std::string_view text) {
  // make_address would accept a zone index such as fe80::1%1, so the percent sign is refused
  // beforehand.
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  ip::address address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

}  // namespace

bool is_loopback_peer(const ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6() == ip::address_v6::loopback();
}

ip::address client_address(const std::optional<ip::address>& peer,
                           std::optional<std::string_view> relay_header) {
  if (!peer) return ip::address_v4::loopback();
  // A remote peer's header is dropped here before it is parsed.
  if (!is_loopback_peer(*peer) || !relay_header || !is_visible_ascii_or_tab(*relay_header)) {
    return *peer;
  }
  return parse_single_address(core::text::trim(*relay_header)).value_or(*peer);
}

std::string address_text(const ip::address& address) { return address.to_string(); }

}  // namespace dravik::server::net
