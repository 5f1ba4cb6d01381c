#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/model/instance_config.hpp"
#include "server/instance/port_binder.hpp"
#include "server/multiplexer/connection_slots.hpp"
#include "server/multiplexer/multiplexer_context.hpp"

namespace dravik::server::multiplexer {

class GameListener;

// The game-port multiplexer: the public listener and one listener per
// instance with an external port of its own. Thread-safe.
class Multiplexer : public std::enable_shared_from_this<Multiplexer> {
 public:
  Multiplexer(boost::asio::any_io_executor executor, MultiplexerContext context);

  // The public listener, for the life of the multiplexer.
  void start_public(std::uint16_t port);
  // Serves the instance's externalMcPort, unless it has none, it is the
  // public port, or the id is bound already. Both binds failing leaves it
  // unbound, so a later bind tries again.
  void bind_instance(const core::model::InstanceConfig& instance);
  void unbind_instance(const std::string& id);
  // Closes every listening socket; open connections run on.
  void stop();

  bool is_bound(const std::string& id) const;
  // Listening sockets of the public listener; 0 when it could not bind.
  std::size_t public_sockets() const;
  // Why the instance's last bind failed; cleared by a bind that works and by unbind.
  std::optional<std::string> bind_error(const std::string& id) const;
  // Whether an instance listener could bind `port` now (GameListener::can_bind).
  bool can_listen(std::uint16_t port) const;
  const ConnectionSlots& slots() const { return *slots_; }
  // The registry's port hook over this multiplexer (which owns itself elsewhere).
  std::shared_ptr<instance::PortBinder> port_binder();

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<const MultiplexerContext> context_;
  std::shared_ptr<ConnectionSlots> slots_;
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::shared_ptr<GameListener> public_;
  std::map<std::string, std::shared_ptr<GameListener>> bound_;
  std::map<std::string, std::string> bind_errors_;
};

}  // namespace dravik::server::multiplexer
