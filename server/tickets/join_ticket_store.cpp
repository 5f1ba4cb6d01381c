/*
 * Keeps single-use tickets in a map by normalised key, with a second index that lists each owner's
 * tickets by expiry. The two must agree: every owned ticket has one index entry with the same
 * expiry and key, so removals go through remove_locked(). Issuing checks the owner's share, then
 * the total room, and only then replaces or adds the ticket. Public methods take the mutex and the
 * _locked helpers expect it held, as it is not recursive.
 */
#include "server/tickets/join_ticket_store.hpp"

#include <algorithm>

#include "core/log/logging.hpp"
#include "core/text/case.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::server::tickets {

namespace {

constexpr std::string_view kLogTarget = "dravik_server::tickets";
constexpr std::size_t kMaxNameLength = 16;
constexpr std::string_view kUuidShape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";

// Plain range checks keep this to ASCII whatever the locale, and are well defined for negative
// char values too.
bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_uuid(std::string_view key) {
  if (key.size() == kUuidShape.size()) {
    for (std::size_t i = 0; i < key.size(); ++i) {
      // Where the shape has a dash the key must have one too; every other position must be a hex
      // digit.
      if (kUuidShape[i] == '-' ? key[i] != '-' : !is_hex(key[i])) return false;
    }
    return true;
  }
  return key.size() == 32 && std::ranges::all_of(key, is_hex);
}

}  // namespace

// The two forms cannot overlap, since a name ends at 16 characters and a UUID has at least 32.
// issue() does not apply this check itself.
bool is_player_key(std::string_view key) {
  const bool name = !key.empty() && key.size() <= kMaxNameLength &&
                    std::ranges::all_of(key, [](char c) { return is_ascii_alnum(c) || c == '_'; });
  return name || is_uuid(key);
}

std::string normalise_ticket_key(std::string_view key) { return core::text::to_lower(core::text::trim(key)); }

JoinTicketStore::JoinTicketStore(std::shared_ptr<const auth::Clock> clock, std::size_t max_tickets)
    : clock_(std::move(clock)),
      max_tickets_(max_tickets),
      share_(std::max<std::size_t>(1, max_tickets / kTicketShareDivisor)) {}

std::expected<void, TicketRefusal> JoinTicketStore::issue(std::string_view key, std::string_view owner_key) {
  auto trimmed = core::text::trim(key);
  if (trimmed.empty()) return {};
  auto normalised = core::text::to_lower(trimmed);
  const std::string owner(owner_key);
  std::lock_guard lock(mutex_);
  const auto now = clock_->monotonic();
  auto found = tickets_.find(normalised);
  // A refresh by the same owner takes no new room anywhere.
  const bool new_for_owner = found == tickets_.end() || found->second.owner != owner;
  if (!owner.empty() && new_for_owner && count_locked(owner) >= share_) {
    // Expired tickets count until they are removed, so the owner's own are dropped and the share
    // is tested again before refusing.
    purge_owner_locked(owner, now);
    if (count_locked(owner) >= share_) {
      core::log::logger(kLogTarget)
          ->warn("Join ticket share of {} is used up ({}); dropping registration for '{}'", owner, share_, trimmed);
      return std::unexpected(TicketRefusal::address_share_used);
    }
  }
  // Only an unknown key needs room. Expired tickets go first, so a live one is taken from another
  // owner only when that frees nothing.
  if (found == tickets_.end() && tickets_.size() >= max_tickets_) {
    purge_locked(now);
    if (tickets_.size() >= max_tickets_ && !make_room_locked(owner)) {
      core::log::logger(kLogTarget)
          ->warn("Join ticket store is full ({}); dropping registration for '{}'", max_tickets_, trimmed);
      return std::unexpected(TicketRefusal::store_full);
    }
  }
  found = tickets_.find(normalised);
  // emplace() would leave an existing ticket unchanged, and the old index entry may belong to
  // another owner, so the old ticket is removed from both places first.
  if (found != tickets_.end()) remove_locked(found);
  const auto expiry = now + kJoinTicketLifetime;
  // The index copies the key here, before the next line moves it away.
  if (!owner.empty()) owners_[owner].emplace(expiry, normalised);
  tickets_.emplace(std::move(normalised), Ticket{expiry, owner});
  return {};
}

// The ticket is removed before its expiry is judged, so an expired one is used up as well. Of two
// simultaneous calls for one key, only one can find it.
bool JoinTicketStore::consume(std::string_view key) {
  auto normalised = normalise_ticket_key(key);
  if (normalised.empty()) return false;
  auth::MonotonicTime expiry;
  {
    std::lock_guard lock(mutex_);
    auto found = tickets_.find(normalised);
    if (found == tickets_.end()) return false;
    expiry = found->second.expiry;
    remove_locked(found);
  }
  // A ticket expiring exactly now is refused, matching purge_locked(), which drops it at the same
  // instant.
  return expiry > clock_->monotonic();
}

void JoinTicketStore::purge(auth::MonotonicTime now) {
  std::lock_guard lock(mutex_);
  purge_locked(now);
}

std::size_t JoinTicketStore::size() const {
  std::lock_guard lock(mutex_);
  return tickets_.size();
}

std::size_t JoinTicketStore::count_for(std::string_view owner) const {
  std::lock_guard lock(mutex_);
  return count_locked(std::string(owner));
}

// The index entry goes first because finding it needs the ticket's owner, expiry and key. An
// owner's emptied set is erased too, as other helpers read begin() without checking. The iterator
// is invalid afterwards.
void JoinTicketStore::remove_locked(Tickets::iterator ticket) {
  if (!ticket->second.owner.empty()) {
    auto owned = owners_.find(ticket->second.owner);
    if (owned != owners_.end()) {
      owned->second.erase({ticket->second.expiry, ticket->first});
      if (owned->second.empty()) owners_.erase(owned);
    }
  }
  tickets_.erase(ticket);
}

void JoinTicketStore::purge_locked(auth::MonotonicTime now) {
  for (auto ticket = tickets_.begin(); ticket != tickets_.end();) {
    // Steps past the ticket before removing it, since erasing invalidates only the iterator to the
    // erased element.
    auto current = ticket++;
    if (current->second.expiry <= now) remove_locked(current);
  }
}

// Works from the earliest expiry and stops at the first live ticket. The owner is looked up anew
// each round because removing the last ticket erases the whole set.
void JoinTicketStore::purge_owner_locked(const std::string& owner, auth::MonotonicTime now) {
  for (;;) {
    auto owned = owners_.find(owner);
    if (owned == owners_.end() || owned->second.begin()->first > now) return;
    remove_locked(tickets_.find(owned->second.begin()->second));
  }
}

std::size_t JoinTicketStore::count_locked(const std::string& owner) const {
  auto owned = owners_.find(owner);
  return owned == owners_.end() ? 0 : owned->second.size();
}

// Max-min fairness: the biggest holder (of equals, the one with the oldest
// ticket) gives up its oldest ticket to anyone who holds fewer, so a flood
// evens out and a newcomer always gets in.
bool JoinTicketStore::make_room_locked(const std::string& owner) {
  // The biggest holder must have strictly more than the requester: with 3 against 2 a ticket
  // moves, with 3 against 3 the request is refused. Tickets without an owner are not in the index,
  // so they are never taken, while a requester without an owner counts as holding 0.
  const std::size_t requester = count_locked(owner);
  const OwnedTickets* biggest = nullptr;
  for (const auto& [name, owned] : owners_) {
    if (!biggest || owned.size() > biggest->size() ||
        (owned.size() == biggest->size() && owned.begin()->first < biggest->begin()->first)) {
      biggest = &owned;
    }
  }
  if (!biggest || biggest->size() <= requester) return false;
  remove_locked(tickets_.find(biggest->begin()->second));
  return true;
}

}  // namespace dravik::server::tickets
