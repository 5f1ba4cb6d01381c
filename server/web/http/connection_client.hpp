#pragma once

#include <boost/asio/ip/address.hpp>

#include "server/net/client_address.hpp"
#include "server/web/http/http_message.hpp"

namespace dravik::server::web::http {

// The address a request on this connection stands for in rate-limit keys and
// audit lines: the client the relay named, else the peer.
boost::asio::ip::address client_address(const ConnectionInfo& connection);

}  // namespace dravik::server::web::http
