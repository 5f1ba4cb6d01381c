// The two ends of bench/game_port_relay.sh's throughput runs, in C++ so the
// endpoints are never what limits the figure:
//   relay_endpoints echo <port>              echoes every byte, a thread per connection
//   relay_endpoints throughput <port> <mib>  opens with a status handshake, then sends
//                                            <mib> MiB while reading the echo; prints
//                                            MiB/s both ways
//   relay_endpoints floor <port> <target>    a bare relay to <target>: blocking splice, a
//                                            thread per direction, no event loop, no
//                                            protocol; what relaying alone costs on this
//                                            machine, to read the panel's figures against
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kChunk = 1 << 20;

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void no_delay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

void echo_connection(int fd) {
  std::vector<char> buffer(kChunk);
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0 || !send_all(fd, buffer.data(), static_cast<std::size_t>(got))) break;
  }
  ::close(fd);
}

// Accepts on loopback `port` forever, a thread running `serve` per connection.
[[noreturn]] void serve_forever(int port, void (*serve)(int)) {
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = loopback(port);
  if (::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (::listen(server, 2048) != 0) fail("listen");
  for (;;) {
    const int fd = ::accept(server, nullptr, nullptr);
    if (fd < 0) continue;
    no_delay(fd);
    std::thread(serve, fd).detach();
  }
}

// Moves bytes `from` -> `to` through a pipe until the sender ends.
void splice_direction(int from, int to) {
  constexpr std::size_t kPipeBytes = 256 * 1024;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe");
  ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(kPipeBytes));
  for (bool open = true; open;) {
    ssize_t held = ::splice(from, nullptr, ends[1], nullptr, kPipeBytes, SPLICE_F_MOVE);
    open = held > 0;
    while (held > 0) {
      const ssize_t moved = ::splice(ends[0], nullptr, to, nullptr, static_cast<std::size_t>(held), SPLICE_F_MOVE);
      if (moved <= 0) {
        open = false;
        break;
      }
      held -= moved;
    }
  }
  ::shutdown(to, SHUT_WR);
  ::close(ends[0]);
  ::close(ends[1]);
}

int floor_target = 0;

void floor_connection(int client) {
  const int backend = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopback(floor_target);
  if (::connect(backend, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    no_delay(backend);
    std::thread back(splice_direction, backend, client);
    splice_direction(client, backend);
    back.join();
  }
  ::close(backend);
  ::close(client);
}

std::string varint(unsigned value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

std::string frame(const std::string& body) { return varint(static_cast<unsigned>(body.size())) + body; }

// The same opening as the script's Python client: handshake for status, then
// the status request.
std::string status_opening() {
  const std::string host = "127.0.0.1";
  std::string handshake = std::string(1, '\0') + varint(767) + varint(static_cast<unsigned>(host.size())) + host;
  handshake += "\x63\xdd";
  handshake += varint(1);
  return frame(handshake) + frame(std::string(1, '\0'));
}

int throughput(int port, std::size_t mib) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("connect");
  no_delay(fd);
  const std::string opening = status_opening();
  if (!send_all(fd, opening.data(), opening.size())) fail("send");
  std::string echoed(opening.size(), '\0');
  for (std::size_t got = 0; got < echoed.size();) {
    const ssize_t part = ::recv(fd, echoed.data() + got, echoed.size() - got, 0);
    if (part <= 0) fail("opening closed");
    got += static_cast<std::size_t>(part);
  }

  const std::size_t total = mib * kChunk;
  const auto start = std::chrono::steady_clock::now();
  std::thread sender([fd, mib] {
    const std::vector<char> data(kChunk, static_cast<char>(0xab));
    for (std::size_t i = 0; i < mib; ++i) {
      if (!send_all(fd, data.data(), data.size())) return;
    }
  });
  std::vector<char> buffer(kChunk);
  for (std::size_t left = total; left > 0;) {
    const ssize_t got = ::recv(fd, buffer.data(), std::min(left, buffer.size()), 0);
    if (got <= 0) fail("closed early");
    left -= static_cast<std::size_t>(got);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  sender.join();
  ::close(fd);
  std::printf("%.1f\n", 2.0 * static_cast<double>(total) / elapsed.count() / static_cast<double>(kChunk));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "echo" && argc == 3) serve_forever(std::atoi(argv[2]), echo_connection);
  if (mode == "floor" && argc == 4) {
    floor_target = std::atoi(argv[3]);
    serve_forever(std::atoi(argv[2]), floor_connection);
  }
  if (mode == "throughput" && argc == 4) {
    return throughput(std::atoi(argv[2]), static_cast<std::size_t>(std::atoll(argv[3])));
  }
  std::fprintf(stderr, "usage: relay_endpoints echo <port> | throughput <port> <mib> | floor <port> <target>\n");
  return 2;
}
