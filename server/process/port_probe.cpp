#include "server/process/port_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/fs/confined_path.hpp"

namespace dravik::server::process {

std::optional<std::uint64_t> probe_loopback_port(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto started = std::chrono::steady_clock::now();
  // Non-blocking, so connect returns at once and poll sets the limit on the wait.
  core::fs::OwnedFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd watch{socket.get(), POLLOUT, 0};
    if (::poll(&watch, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    // A failed connect also wakes poll, so only SO_ERROR tells success from refusal.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return std::nullopt;
  }
  const auto took = std::chrono::steady_clock::now() - started;
  // Rounds down: 0.8 ms gives 0, which is still a success.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
}

}  // namespace dravik::server::process
