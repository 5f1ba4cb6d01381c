#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace dravik::server::multiplexer {

class ConnectionSlots;

// One admitted connection's share of the caps; given back when destroyed.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(ConnectionSlot&& other) noexcept;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot();

 private:
  friend class ConnectionSlots;
  ConnectionSlot(std::shared_ptr<ConnectionSlots> owner, std::string address)
      : owner_(std::move(owner)), address_(std::move(address)) {}

  std::shared_ptr<ConnectionSlots> owner_;
  std::string address_;
};

enum class SlotRefusal { address_full, process_full };

// The open game-port connections, per client address key (an IPv6 client
// by its /64, see net::address_key) and in the whole process. A refusal
// leaves the counts as they were. Thread-safe.
class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
 public:
  ConnectionSlots(std::size_t max_total, std::size_t max_per_address)
      : max_total_(max_total), max_per_address_(max_per_address) {}

  // Tried, never waited for: a full process refuses instead of queuing.
  std::expected<ConnectionSlot, SlotRefusal> try_take(const std::string& address);
  std::size_t open_count() const;
  std::size_t count_for(const std::string& address) const;

 private:
  friend class ConnectionSlot;
  void release(const std::string& address);

  const std::size_t max_total_;
  const std::size_t max_per_address_;
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::unordered_map<std::string, std::size_t> per_address_;  // never holds a zero
};

}  // namespace dravik::server::multiplexer
