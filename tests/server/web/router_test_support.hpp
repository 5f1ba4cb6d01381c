#pragma once

// A live admin listener on 127.0.0.1 and a raw socket client, so tests see
// the exact bytes on the wire.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/web/routing/api_error.hpp"
#include "server/web/http/http_listener.hpp"
#include "server/net/relay_port_registry.hpp"
#include "server/web/routing/route_request.hpp"

namespace dravik::tests {

namespace web = server::web;

class TestServer {
 public:
  explicit TestServer(web::http::Service service, web::http::ListenerLimits limits = {},
                      std::shared_ptr<const server::net::RelayPortRegistry> relay_ports = nullptr) {
    auto acceptor = web::http::bind_listener(io_.get_executor(),
                                       {boost::asio::ip::address_v4::loopback(), 0});
    if (!acceptor) throw std::runtime_error(acceptor.error().message());
    server_ = std::make_shared<web::http::HttpServer>(io_.get_executor(), std::move(*acceptor), std::move(service), limits,
                                                std::move(relay_ports));
    server_->start();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TestServer() {
    server_->stop();
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return server_->port(); }
  const web::http::HttpServer& http() const { return *server_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<web::http::HttpServer> server_;
  std::vector<std::thread> threads_;
};

// A blocking loopback client; every call gives up after `timeout`. Given a
// relay port registry it plays the panel's relay: its local port is
// registered before it connects, and forgotten when it closes. Given a
// `source` (another loopback address such as 127.0.0.2) it connects from
// there, from `source_port` when that is not 0.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                     std::shared_ptr<server::net::RelayPortRegistry> relay_ports = nullptr,
                     std::string_view source = {}, std::uint16_t source_port = 0)
      : relay_ports_(std::move(relay_ports)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!source.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_port = htons(source_port);
      ::inet_pton(AF_INET, std::string(source).c_str(), &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) ADD_FAILURE() << "bind failed";
    }
    if (relay_ports_) register_local_port(address, source.empty());
    address.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "connect failed";
    }
  }
  ~RawClient() {
    ::close(fd_);
    if (relay_ports_) relay_ports_->remove(local_port_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False when the server stopped taking bytes (closed or reset).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // Everything until the server closes (or the timeout, or a reset).
  std::string read_all() {
    std::string received;
    char chunk[16384];
    for (;;) {
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      received.append(chunk, static_cast<std::size_t>(got));
    }
    return received;
  }

  // One response: the head and a Content-Length body. Empty on a closed
  // connection.
  std::string read_response() {
    std::string received;
    std::size_t head_end = std::string::npos;
    while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
      if (!read_byte_into(received)) return received;
    }
    std::size_t length = 0;
    const auto header = received.find("Content-Length: ");
    if (header != std::string::npos && header < head_end) length = std::stoul(received.substr(header + 16));
    // The body in bulk, never past its end: the next response stays unread.
    char chunk[16384];
    while (received.size() < head_end + 4 + length) {
      const std::size_t want = std::min(sizeof chunk, head_end + 4 + length - received.size());
      const ssize_t got = ::recv(fd_, chunk, want, 0);
      if (got <= 0) break;
      received.append(chunk, static_cast<std::size_t>(got));
    }
    return received;
  }

  // The head of one response only (the answer to HEAD).
  std::string read_head() {
    std::string received;
    while (!received.ends_with("\r\n\r\n")) {
      if (!read_byte_into(received)) break;
    }
    return received;
  }

  // True when the server closed the connection with nothing more to say.
  bool closed_quietly() {
    char byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

  int fd() const { return fd_; }
  // The port this end speaks from (0 before it is bound).
  std::uint16_t local_port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
  }

 private:
  void register_local_port(sockaddr_in address, bool bind_first) {
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if ((bind_first && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "bind failed";
      return;
    }
    local_port_ = ntohs(address.sin_port);
    relay_ports_->add(local_port_);
  }

  bool read_byte_into(std::string& received) {
    char byte;
    if (::recv(fd_, &byte, 1, 0) != 1) return false;
    received.push_back(byte);
    return true;
  }

  int fd_ = -1;
  std::shared_ptr<server::net::RelayPortRegistry> relay_ports_;
  std::uint16_t local_port_ = 0;
};

// Sends one request on a fresh connection and reads until the server closes.
inline std::string exchange(std::uint16_t port, std::string_view request) {
  RawClient client(port);
  client.send(request);
  return client.read_all();
}

// 200 text/plain with `text`.
inline web::http::Response text_reply(std::string text, unsigned version = 11) {
  return web::routing::plain_text_response(200, std::move(text), version);
}

}  // namespace dravik::tests
