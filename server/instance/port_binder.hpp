#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/model/instance_config.hpp"

namespace dravik::server::instance {

// The game-port multiplexer's control over an instance's own listener. The
// registry calls it after releasing its lock, one call at a time under its
// binder mutex, so implementations must not call back into the registry;
// they report nothing back (failures are theirs to log).
class PortBinder {
 public:
  virtual ~PortBinder() = default;

  // Serves the record's externalMcPort for the instance, unless that id is
  // bound already.
  virtual void bind(const core::model::InstanceConfig& config) = 0;
  // Stops the instance's listener, then binds the record again.
  virtual void rebind(const core::model::InstanceConfig& config) = 0;
  // Stops and forgets the instance's listener, if any.
  virtual void unbind(const std::string& instance_id) = 0;
  // Why the instance's last bind found its port unusable; nothing once it
  // listens, or while it was never bound.
  virtual std::optional<std::string> bind_error(const std::string& instance_id) const {
    (void)instance_id;
    return std::nullopt;
  }
  // Whether an instance listener could bind `port` now: false while another
  // socket on this host listens there. Binds and closes at once; listens on nothing.
  virtual bool can_listen(std::int32_t port) const {
    (void)port;
    return true;
  }
};

}  // namespace dravik::server::instance
