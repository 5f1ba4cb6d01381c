#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace dravik::server::net {

// The local source ports (on 127.0.0.1, where the relay binds) of the
// connections the panel's own game-port relay has open to the admin
// listener. Only a request arriving from 127.0.0.1 on one of them may
// name the client it stands for; any other local program could write the
// same header. Thread-safe: the relay adds and removes, the listener asks.
class RelayPortRegistry {
 public:
  // Called by the relay once its connection is bound, before its first byte.
  void add(std::uint16_t port);
  // Called when that connection is closed; an unknown port is ignored.
  void remove(std::uint16_t port);
  bool contains(std::uint16_t port) const;
  // How many relay connections are open now.
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  // A count, not a set: a port may be reused before its old close is seen.
  std::unordered_map<std::uint16_t, unsigned> ports_;
};

}  // namespace dravik::server::net
