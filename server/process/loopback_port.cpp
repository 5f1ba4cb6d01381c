#include "server/process/loopback_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/fs/confined_path.hpp"

namespace dravik::server::process {

bool loopback_port_held(std::int32_t port) {
  if (port < 1 || port > 65535) return false;
  core::fs::OwnedFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return false;
  // Connections of an earlier run still in TIME_WAIT do not keep the game
  // off the port, so they must not count here either.
  const int on = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return false;
  return errno == EADDRINUSE;
}

}  // namespace dravik::server::process
