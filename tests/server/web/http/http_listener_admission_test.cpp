// The admin listener under too many connections: caps closed at accept, and
// no spinning when the process has no descriptors left.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/web/router_test_support.hpp"

namespace dravik::tests {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;
constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

// Serves "ok" to every request, under `limits`.
class Listener : public TestServer {
 public:
  explicit Listener(web::http::ListenerLimits limits) : TestServer(web::http::buffered_service(ok_handler(), 1024), limits) {}
  const web::http::HttpServer& server() const { return http(); }

  // Waits until the listener counts `count` open connections.
  bool wait_open(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (http().open_connections() != count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  static web::http::Handler ok_handler() {
    return [](web::http::Request request, web::http::ConnectionInfo) -> boost::asio::awaitable<web::http::Response> {
      co_return text_reply("ok", request.version());
    };
  }
};

// A loopback socket from `source` (127.0.0.x), not yet connected.
class Client {
 public:
  explicit Client(const char* source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << "bind " << source;
  }
  ~Client() { close(); }
  Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Client(const Client&) = delete;

  bool connect(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // The first line of the answer to one request; empty when the connection
  // was closed unanswered.
  std::string ask() {
    if (::send(fd_, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size())) return {};
    std::string received;
    char byte;
    while (!received.ends_with("\r\n") && ::recv(fd_, &byte, 1, 0) == 1) received.push_back(byte);
    return received;
  }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\n";

TEST(HttpListenerAdmission, ClosesConnectionsPastTheCapsAtAccept) {
  Listener listener(web::http::ListenerLimits{.max_connections = 3, .max_per_address = 2});
  const auto port = listener.server().port();
  std::vector<Client> open;
  for (int i = 0; i < 2; ++i) {
    open.emplace_back();
    ASSERT_TRUE(open.back().connect(port));
    EXPECT_EQ(open.back().ask(), kOk);
  }
  Client third;
  ASSERT_TRUE(third.connect(port));
  EXPECT_EQ(third.ask(), "") << "a third connection from one address";

  open.emplace_back("127.0.0.2");
  ASSERT_TRUE(open.back().connect(port));
  EXPECT_EQ(open.back().ask(), kOk) << "another address still has room";
  Client fourth("127.0.0.3");
  ASSERT_TRUE(fourth.connect(port));
  EXPECT_EQ(fourth.ask(), "") << "the listener is full";

  open.front().close();
  ASSERT_TRUE(listener.wait_open(2));
  Client again;
  ASSERT_TRUE(again.connect(port));
  EXPECT_EQ(again.ask(), kOk) << "a closed connection's place is free again";
}

// Restores the descriptor limit however the test ends.
class DescriptorLimit {
 public:
  DescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~DescriptorLimit() { restore(); }
  bool lower_to(rlim_t soft) {
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    return ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  void restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(HttpListenerAdmission, PausesWhileNoDescriptorIsLeftAndServesOnceConnectionsClose) {
  const auto pause = 50ms;
  Listener listener(web::http::ListenerLimits{.max_per_address = 1000, .accept_pause = pause});
  const auto port = listener.server().port();
  // The clients' sockets exist before the limit drops: only the listener's
  // accepts need new descriptors after it.
  constexpr int kFlood = 64;
  std::vector<Client> flood(kFlood);
  int highest = 0;
  for (const auto& client : flood) highest = std::max(highest, client.fd());
  DescriptorLimit limit;
  ASSERT_TRUE(limit.lower_to(static_cast<rlim_t>(highest) + 4));
  for (auto& client : flood) ASSERT_TRUE(client.connect(port)) << "the backlog holds what is not accepted";

  // Accepting runs into the limit and keeps failing while the flood stays.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (listener.server().accept_failures() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(listener.server().accept_failures(), 0u) << "the limit was never reached";
  const auto before = listener.server().accept_failures();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(20 * pause);
  const auto waited = std::chrono::steady_clock::now() - started;
  const auto failures = listener.server().accept_failures() - before;
  // One attempt per pause at most (a slow machine makes fewer); a loop
  // retrying at once makes thousands.
  EXPECT_LE(failures, static_cast<std::uint64_t>(waited / pause) + 2);

  limit.restore();
  flood.clear();
  Client after;
  ASSERT_TRUE(after.connect(port));
  EXPECT_EQ(after.ask(), kOk) << "the listener serves again once connections close";
}

}  // namespace
}  // namespace dravik::tests
