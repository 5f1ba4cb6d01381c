#pragma once

#include <atomic>

namespace dravik::server::runtime {

// Closed once the orderly shutdown begins: from then on nothing may start a
// server (no wake-up, request or auto-start), so the stop pass that follows
// sees every server there will be.
class ShutdownGate {
 public:
  void close() { closed_.store(true, std::memory_order_release); }
  bool is_closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> closed_{false};
};

}  // namespace dravik::server::runtime
