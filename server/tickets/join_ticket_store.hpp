#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/auth/clock.hpp"

namespace dravik::server::tickets {

inline constexpr std::size_t kMaxJoinTickets = 5000;
inline constexpr std::chrono::seconds kJoinTicketLifetime{300};

// A player key as tickets are stored: trimmed of Unicode white space and
// fully lower-cased, so names and UUIDs match whatever their case.
std::string normalise_ticket_key(std::string_view key);

struct TicketStoreFull {};

// Single-use permissions for one login each, keyed by player name or UUID,
// issued by the join intent and consumed at Login Start. In memory only;
// thread-safe, sharded so logins and issues rarely wait on each other.
class JoinTicketStore {
 public:
  explicit JoinTicketStore(std::shared_ptr<const auth::Clock> clock = auth::system_clock(),
                           std::size_t max_tickets = kMaxJoinTickets);

  // Issues or refreshes the key's ticket for the full lifetime. A blank key
  // is ignored. Refused while the store is full even after a purge; the cap
  // is approximate under concurrent issues.
  std::expected<void, TicketStoreFull> issue(std::string_view key);
  // Uses up the key's ticket; true when it had not expired yet.
  bool consume(std::string_view key);
  // Drops every ticket that expired by `now`.
  void purge(auth::MonotonicTime now);
  std::size_t size() const;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, auth::MonotonicTime> expiries;
  };

  Shard& shard_for(const std::string& key);

  std::shared_ptr<const auth::Clock> clock_;
  std::size_t max_tickets_;
  std::array<Shard, kShards> shards_;
};

}  // namespace dravik::server::tickets
