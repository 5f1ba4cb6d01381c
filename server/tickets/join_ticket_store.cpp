#include "server/tickets/join_ticket_store.hpp"

#include <functional>
#include <mutex>

#include "core/log/logging.hpp"
#include "core/text/case.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::server::tickets {

std::string normalise_ticket_key(std::string_view key) { return core::text::to_lower(core::text::trim(key)); }

JoinTicketStore::JoinTicketStore(std::shared_ptr<const auth::Clock> clock, std::size_t max_tickets)
    : clock_(std::move(clock)), max_tickets_(max_tickets) {}

JoinTicketStore::Shard& JoinTicketStore::shard_for(const std::string& key) {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

std::expected<void, TicketStoreFull> JoinTicketStore::issue(std::string_view key) {
  auto trimmed = core::text::trim(key);
  if (trimmed.empty()) return {};
  // Fullness is judged before the key: a full store refuses even a refresh.
  if (size() >= max_tickets_) {
    purge(clock_->monotonic());
    if (size() >= max_tickets_) {
      core::log::logger("dravik_server::tickets")
          ->warn("Join ticket store is full ({}); dropping registration for '{}'", max_tickets_, trimmed);
      return std::unexpected(TicketStoreFull{});
    }
  }
  auto normalised = core::text::to_lower(trimmed);
  const auto expiry = clock_->monotonic() + kJoinTicketLifetime;
  auto& shard = shard_for(normalised);
  std::unique_lock lock(shard.mutex);
  shard.expiries.insert_or_assign(std::move(normalised), expiry);
  return {};
}

bool JoinTicketStore::consume(std::string_view key) {
  auto normalised = normalise_ticket_key(key);
  if (normalised.empty()) return false;
  auto& shard = shard_for(normalised);
  auth::MonotonicTime expiry;
  {
    std::unique_lock lock(shard.mutex);
    auto found = shard.expiries.find(normalised);
    if (found == shard.expiries.end()) return false;
    expiry = found->second;
    shard.expiries.erase(found);
  }
  return expiry > clock_->monotonic();
}

void JoinTicketStore::purge(auth::MonotonicTime now) {
  for (auto& shard : shards_) {
    std::unique_lock lock(shard.mutex);
    std::erase_if(shard.expiries, [now](const auto& entry) { return entry.second <= now; });
  }
}

std::size_t JoinTicketStore::size() const {
  std::size_t count = 0;
  for (const auto& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    count += shard.expiries.size();
  }
  return count;
}

}  // namespace dravik::server::tickets
