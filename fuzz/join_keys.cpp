// Join-intent keys and client address keys: an accepted player key is short
// plain ASCII, an address key is a fixed point, and a join-ticket store fed
// keys and owners keeps its share and its room.

#include <algorithm>
#include <memory>

#include "fuzz/fuzz_check.hpp"
#include "server/tickets/join_ticket_store.hpp"
#include "server/net/address_key.hpp"

namespace tickets = dravik::server::tickets;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto rest = dravik::fuzz::as_text(data, size);
  const auto first = dravik::fuzz::take_line(rest);
  if (tickets::is_player_key(first)) {
    check(!first.empty() && first.size() <= 36, "a player key is 1 to 36 bytes");
    check(tickets::normalise_ticket_key(first).size() == first.size(), "a player key keeps its length");
  }
  const auto key = dravik::server::net::address_key(first);
  check(dravik::server::net::address_key(key) == key, "an address key is its own key");
  check(key.size() <= std::max<std::size_t>(first.size(), 46), "an address key is short");

  // The rest: lines of "owner key" issued, or "-key" consumed, against a small store.
  static const auto clock = std::make_shared<dravik::server::auth::ManualClock>();
  tickets::JoinTicketStore store(clock, 32);
  while (!rest.empty()) {
    const auto line = dravik::fuzz::take_line(rest);
    if (line.starts_with('-')) {
      (void)store.consume(line.substr(1));
      continue;
    }
    const auto space = line.find(' ');
    const auto owner = space == std::string_view::npos ? std::string_view{} : line.substr(0, space);
    const auto player = space == std::string_view::npos ? line : line.substr(space + 1);
    (void)store.issue(player, owner);
    check(store.size() <= 32, "the store keeps its room");
    if (!owner.empty()) check(store.count_for(owner) <= store.share(), "an owner keeps to its share");
  }
  return 0;
}
