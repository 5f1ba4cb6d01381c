#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/model/instance_error.hpp"
#include "server/instance/operation_kind.hpp"

namespace dravik::server::services {

// An instance held by a backup or a restore for its whole length: while it
// lives, nobody else starts, stops, deletes, clones or wakes the instance.
// Destroying it releases the hold. Every call blocks.
class HeldInstance {
 public:
  virtual ~HeldInstance() = default;

  // Whether the server runs, starts or stops.
  virtual bool is_running() const = 0;
  // Sends a console command to the running server; false when there is no
  // process to send it to or the send failed.
  virtual bool send_command(std::string_view command) = 0;
  // Stops the server without a shutdown reason (recorded as "manual"). An
  // error when the server outlived the forced kill.
  virtual std::expected<void, core::model::InstanceError> stop() = 0;
  // Starts the server under this hold, leaving the active instance as it is.
  virtual std::expected<void, core::model::InstanceError> start() = 0;
  // After a restore: the registry takes the restored instance.json (ports
  // repaired against the other instances, the port binder told; saved back
  // under this instance's id, or the current record written back when the
  // restored one is missing or unreadable) and the player tracker re-reads
  // the restored players.json. An error changes nothing in the registry.
  virtual std::expected<void, core::model::InstanceError> reload_after_restore() = 0;
};

// Takes the hold. NotFound for an unknown id; Conflict (the busy sentence)
// while another operation holds the instance.
class InstanceHolder {
 public:
  virtual ~InstanceHolder() = default;
  virtual std::expected<std::unique_ptr<HeldInstance>, core::model::InstanceError> hold(
      const std::string& id, instance::OperationKind kind) = 0;
};

}  // namespace dravik::server::services
