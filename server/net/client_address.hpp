#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace dravik::server::net {

// Set by the game-port multiplexer on requests it relays from a game port;
// the listener believes it only on the relay's own connections.
inline constexpr std::string_view kRealIpHeader = "x-dravik-real-ip";

// 127.0.0.0/8, or ::1 exactly; an IPv4-mapped ::ffff:127.x is not loopback.
bool is_loopback_peer(const boost::asio::ip::address& address);

// The address a relay header names for a peer: a loopback peer's single
// address in the header, else the peer itself (anything unusable falls back
// to it). Without a peer the request is taken as local (127.0.0.1). Whether
// the peer is the relay at all is the listener's question.
boost::asio::ip::address client_address(const std::optional<boost::asio::ip::address>& peer,
                                        std::optional<std::string_view> relay_header);

// Dotted decimal for IPv4, the RFC 5952 compressed form for IPv6.
std::string address_text(const boost::asio::ip::address& address);

}  // namespace dravik::server::net
