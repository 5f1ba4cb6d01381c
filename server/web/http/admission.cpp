/*
 * Counts open connections against both limits; each ticket holds its places until destroyed or
 * assigned over.
 */
#include "server/web/http/admission.hpp"

namespace dravik::server::web::http {

Admission::Ticket& Admission::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    give_back();
    open_ = std::move(other.open_);
    address_ = std::move(other.address_);
  }
  return *this;
}

void Admission::Ticket::give_back() {
  address_.reset();
  // Moving open_ out leaves it null, so a moved-from ticket gives nothing back.
  if (auto open = std::move(open_)) open->fetch_sub(1);
}

std::optional<Admission::Ticket> Admission::admit(const std::optional<std::string>& address) {
  auto now = open_->load();
  // A failed exchange reloads now, so the limit is checked again before each try.
  do {
    if (now >= max_total_) return std::nullopt;
  } while (!open_->compare_exchange_weak(now, now + 1));
  Ticket ticket(open_);
  if (address) {
    auto slot = per_address_.take(*address);
    if (!slot) return std::nullopt;  // the ticket gives its place in all back
    ticket.address_ = std::move(*slot);
  }
  return ticket;
}

}  // namespace dravik::server::web::http
