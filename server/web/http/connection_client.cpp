#include "server/web/http/connection_client.hpp"

namespace dravik::server::web::http {

namespace ip = boost::asio::ip;

ip::address client_address(const ConnectionInfo& connection) {
  // The listener already judged the relay header of this connection.
  if (connection.relayed_client) return *connection.relayed_client;
  // The listener records 0.0.0.0:0 when it could not read the peer: no peer.
  if (connection.remote.address().is_unspecified()) return ip::address_v4::loopback();
  return connection.remote.address();
}

}  // namespace dravik::server::web::http
