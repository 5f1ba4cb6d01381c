#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "server/auth/clock.hpp"

namespace dravik::server::tickets {

inline constexpr std::size_t kMaxJoinTickets = 5000;
inline constexpr std::chrono::seconds kJoinTicketLifetime{300};
// One client address may hold at most this share of the store's room.
inline constexpr std::size_t kTicketShareDivisor = 16;

// A player key as tickets are stored: trimmed of Unicode white space and
// fully lower-cased, so names and UUIDs match whatever their case.
std::string normalise_ticket_key(std::string_view key);

// What a join intent may name: a player name (1 to 16 of A-Z, a-z, 0-9 and
// _) or a UUID (32 hex digits, with or without its four dashes), exactly as
// sent.
bool is_player_key(std::string_view key);

enum class TicketRefusal {
  store_full,          // no room even after purging and making room for a newcomer
  address_share_used,  // the requesting address holds its whole share
};

// Single-use permissions for one login each, keyed by player name or UUID,
// issued by the join intent and consumed at Login Start. In memory only;
// thread-safe. Each ticket remembers the client address that asked for it,
// so one address (or a flood of them) can never crowd out a newcomer.
class JoinTicketStore {
 public:
  explicit JoinTicketStore(std::shared_ptr<const auth::Clock> clock = auth::system_clock(),
                           std::size_t max_tickets = kMaxJoinTickets);

  // Issues or refreshes the key's ticket for the full lifetime, on behalf of
  // `owner` (the client's address key; empty: nobody's, outside any share).
  // A blank key is ignored. An owner holding max_tickets / 16 tickets gets
  // no more. A full store purges expired tickets; still full, it takes the
  // oldest ticket of the biggest holder when that holder has more than the
  // requester, and refuses otherwise.
  std::expected<void, TicketRefusal> issue(std::string_view key, std::string_view owner = {});
  // Uses up the key's ticket; true when it had not expired yet.
  bool consume(std::string_view key);
  // Drops every ticket that expired by `now`.
  void purge(auth::MonotonicTime now);
  std::size_t size() const;
  // Tickets held on behalf of `owner`, expired or not.
  std::size_t count_for(std::string_view owner) const;
  std::size_t share() const { return share_; }

 private:
  struct Ticket {
    auth::MonotonicTime expiry;
    std::string owner;
  };
  // An owner's tickets, oldest first.
  using OwnedTickets = std::set<std::pair<auth::MonotonicTime, std::string>>;
  using Tickets = std::unordered_map<std::string, Ticket>;

  void remove_locked(Tickets::iterator ticket);
  void purge_locked(auth::MonotonicTime now);
  void purge_owner_locked(const std::string& owner, auth::MonotonicTime now);
  std::size_t count_locked(const std::string& owner) const;
  bool make_room_locked(const std::string& owner);

  std::shared_ptr<const auth::Clock> clock_;
  const std::size_t max_tickets_;
  const std::size_t share_;
  // One lock: issue and consume are a few map operations each.
  mutable std::mutex mutex_;
  Tickets tickets_;
  std::unordered_map<std::string, OwnedTickets> owners_;  // never holds an empty set
};

}  // namespace dravik::server::tickets
