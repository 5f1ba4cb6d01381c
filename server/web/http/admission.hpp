#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "server/auth/address_budget.hpp"

namespace dravik::server::web::http {

// The admin listener's open connections, in all and per client address, so
// that descriptors run out for nobody because of one client. Thread-safe.
class Admission {
 public:
  // One admitted connection; gives its places back when destroyed.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { give_back(); }

   private:
    friend class Admission;
    explicit Ticket(std::shared_ptr<std::atomic<std::size_t>> open) : open_(std::move(open)) {}
    void give_back();

    std::shared_ptr<std::atomic<std::size_t>> open_;
    std::optional<server::auth::AddressBudget::Slot> address_;
  };

  Admission(std::size_t max_total, std::size_t max_per_address)
      : max_total_(max_total), per_address_(max_per_address) {}

  // A place, or nothing when the listener or the address is full. Without
  // an address (the panel's own relay, already capped per player address at
  // the game port) only the total counts.
  std::optional<Ticket> admit(const std::optional<std::string>& address);
  std::size_t open_count() const { return open_->load(); }

 private:
  const std::size_t max_total_;
  server::auth::AddressBudget per_address_;
  // Shared with the tickets, which may outlive the listener.
  std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace dravik::server::web::http
