#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/model/instance_config.hpp"
#include "server/multiplexer/connection_slots.hpp"
#include "server/multiplexer/multiplexer_context.hpp"

namespace dravik::server::multiplexer {

// The listening sockets of one game port (IPv6 dual-stack and IPv4) and
// their accept loops. Stopping closes the listening sockets only; admitted
// connections run on by themselves.
class GameListener : public std::enable_shared_from_this<GameListener> {
 public:
  // Binds both sockets; when neither binds, the ERROR line is logged and the
  // reason returned ("Could not listen on port 25570: Address already in use").
  static std::expected<std::shared_ptr<GameListener>, std::string> open(const boost::asio::any_io_executor& executor,
                                            std::shared_ptr<const MultiplexerContext> context,
                                            std::shared_ptr<ConnectionSlots> slots, std::uint16_t port,
                                            std::optional<core::model::InstanceConfig> bound);

  GameListener(const boost::asio::any_io_executor& executor, std::shared_ptr<const MultiplexerContext> context,
               std::shared_ptr<ConnectionSlots> slots, std::uint16_t port,
               std::optional<core::model::InstanceConfig> bound);

  // Whether open() would bind `port` on `listen` now: either family's socket
  // binds as open() binds it (and is closed at once; nothing listens).
  static bool can_bind(const boost::asio::any_io_executor& executor, const ListenAddresses& listen,
                       std::uint16_t port);

  void start();
  void stop();
  std::uint16_t port() const { return port_; }
  // Listening sockets held: 2 with both families bound, 1 with one.
  std::size_t socket_count() const { return (v6_ ? 1 : 0) + (v4_ ? 1 : 0); }

 private:
  boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor& acceptor);
  void admit(boost::asio::ip::tcp::socket socket);
  void log_listening() const;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const MultiplexerContext> context_;
  std::shared_ptr<ConnectionSlots> slots_;
  std::uint16_t port_;
  std::optional<core::model::InstanceConfig> bound_;
  std::optional<boost::asio::ip::tcp::acceptor> v6_;
  std::optional<boost::asio::ip::tcp::acceptor> v4_;
};

}  // namespace dravik::server::multiplexer
