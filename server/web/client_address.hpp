#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "server/web/http_listener.hpp"

namespace dravik::server::web {

// Set by the game-port multiplexer on requests it relays from a game port.
inline constexpr std::string_view kRealIpHeader = "x-dravik-real-ip";

// 127.0.0.0/8, or ::1 exactly; an IPv4-mapped ::ffff:127.x is not loopback.
bool is_loopback_peer(const boost::asio::ip::address& address);

// The address a request stands for in rate-limit keys and audit lines. The
// relay header is trusted only from a loopback peer, since only the local
// multiplexer connects from there; anything unusable falls back to the peer.
// Without a peer the request is taken as local (127.0.0.1).
boost::asio::ip::address client_address(const std::optional<boost::asio::ip::address>& peer,
                                        std::optional<std::string_view> relay_header);

// The same for a request on a connection; reads the first relay header only.
boost::asio::ip::address client_address(const Request& request, const ConnectionInfo& connection);

// Dotted decimal for IPv4, the RFC 5952 compressed form for IPv6.
std::string address_text(const boost::asio::ip::address& address);

}  // namespace dravik::server::web
