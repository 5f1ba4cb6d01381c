/*
 * Checks a store of one-use join tickets: issue puts a key in, consume answers whether a live
 * ticket matches and removes it. The tests share a manual clock with the store and advance it to
 * reach expiry, so the sums of the steps matter. Later tests fill the store to see who is refused
 * or loses a ticket, by the address that issued it. The last table checks is_player_key, which
 * decides on the form of a key without any store.
 */
#include "server/tickets/join_ticket_store.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "tests/server/log_capture.hpp"

namespace dravik::server::tickets {
namespace {

using namespace std::chrono_literals;

struct KeyCase {
  std::string issued;
  std::string consumed;
  bool admitted;
};

class TicketKeyTable : public ::testing::TestWithParam<KeyCase> {};

TEST_P(TicketKeyTable, KeysMatchAfterTrimAndFullLowerCase) {
  auto clock = std::make_shared<auth::ManualClock>();
  JoinTicketStore store(clock);
  ASSERT_TRUE(store.issue(GetParam().issued));
  EXPECT_EQ(store.consume(GetParam().consumed), GetParam().admitted);
}

// Trimming covers Unicode spaces such as U+00A0 and U+3000, and lower case goes beyond ASCII, so
// the two spellings with a capital and a small a-umlaut meet. The match is on the whole key: Steve
// does not admit Steve2.
INSTANTIATE_TEST_SUITE_P(Keys, TicketKeyTable,
                         ::testing::Values(KeyCase{" Steve ", "steve", true}, KeyCase{"STEVE", "Steve", true},
                                           KeyCase{"\u00c4rger", "\u00e4RGER", true},
                                           KeyCase{"\u00a0Alex\u3000", "alex", true},
                                           KeyCase{"069A79F4-44E9-4726-A5BE-FCA90E38AAF5",
                                                   "069a79f4-44e9-4726-a5be-fca90e38aaf5", true},
                                           KeyCase{"Steve", "Steve2", false}, KeyCase{"Alex", "", false}));

TEST(JoinTicketStore, TicketIsUsedUpByItsFirstConsume) {
  auto clock = std::make_shared<auth::ManualClock>();
  JoinTicketStore store(clock);
  ASSERT_TRUE(store.issue("Steve"));
  EXPECT_TRUE(store.consume("steve"));
  EXPECT_FALSE(store.consume("steve"));
  EXPECT_EQ(store.size(), 0u);
}

TEST(JoinTicketStore, BlankKeysAreIgnored) {
  auto clock = std::make_shared<auth::ManualClock>();
  JoinTicketStore store(clock);
  for (std::string key : {"", "   ", "\u2003\t"}) {
    // Issuing a blank key counts as success although nothing is stored, so callers see no refusal.
    EXPECT_TRUE(store.issue(key));
    EXPECT_FALSE(store.consume(key));
  }
  EXPECT_EQ(store.size(), 0u);
}

TEST(JoinTicketStore, TicketLivesFiveMinutesFromItsLastIssue) {
  auto clock = std::make_shared<auth::ManualClock>();
  JoinTicketStore store(clock);
  ASSERT_TRUE(store.issue("expires"));
  ASSERT_TRUE(store.issue("refreshed"));
  clock->advance(200s);
  ASSERT_TRUE(store.issue("refreshed"));
  // Both tickets were first issued 300 seconds ago. That is already too old for the one not
  // renewed, so the limit itself is outside the lifetime; the renewed one is 100 seconds old.
  clock->advance(100s);
  // An expired ticket admits nothing and is gone all the same.
  EXPECT_FALSE(store.consume("expires"));
  EXPECT_EQ(store.size(), 1u);
  // The renewed ticket is now 100 + 199 = 299 seconds old, the last whole second in which it
  // admits.
  clock->advance(199s);
  EXPECT_TRUE(store.consume("refreshed"));
}

TEST(JoinTicketStore, PurgeDropsOnlyExpiredTickets) {
  auto clock = std::make_shared<auth::ManualClock>();
  JoinTicketStore store(clock);
  ASSERT_TRUE(store.issue("old"));
  clock->advance(100s);
  ASSERT_TRUE(store.issue("new"));
  // At the purge the old ticket is exactly 300 seconds old and goes, while the new one is 200 and
  // stays.
  clock->advance(200s);
  store.purge(clock->monotonic());
  EXPECT_EQ(store.size(), 1u);
  EXPECT_TRUE(store.consume("new"));
}

TEST(JoinTicketStore, FullStoreRefusesNewKeysUntilTicketsExpire) {
  tests::LogCapture capture;
  auto clock = std::make_shared<auth::ManualClock>();
  JoinTicketStore store(clock);
  ASSERT_TRUE(store.issue("early"));
  // The gap sets the first ticket apart, so that later it can expire alone.
  clock->advance(10s);
  // Counting starts at 1 because the early ticket already takes one place.
  for (std::size_t i = 1; i < kMaxJoinTickets; ++i) ASSERT_TRUE(store.issue("player" + std::to_string(i)));
  EXPECT_EQ(store.size(), kMaxJoinTickets);

  // No address is given, so there is no holder to take room from and the full store refuses. The
  // log line shows the name as it was passed, not in lower case.
  EXPECT_EQ(store.issue("Newcomer"), std::unexpected(TicketRefusal::store_full));
  EXPECT_NE(capture.lines().find("WARN dravik_server::tickets: Join ticket store is full (5000); dropping "
                                 "registration for 'Newcomer'"),
            std::string::npos)
      << capture.lines();
  // A refresh takes no room.
  EXPECT_TRUE(store.issue("player1"));
  EXPECT_EQ(store.size(), kMaxJoinTickets);

  // Once the first ticket has run out, the purge makes room.
  clock->advance(291s);
  // The early ticket is now 301 seconds old and the others 291, so just one place comes free.
  // Issue does the purge itself; nothing here calls it.
  EXPECT_TRUE(store.issue("Newcomer"));
  EXPECT_EQ(store.size(), kMaxJoinTickets);
  EXPECT_TRUE(store.consume("newcomer"));
}

TEST(JoinTicketStore, OneAddressHoldsASixteenthOfTheRoomAtMost) {
  tests::LogCapture capture;
  auto clock = std::make_shared<auth::ManualClock>();
  JoinTicketStore store(clock, 160);
  // The share is a sixteenth of the capacity: 160 / 16 = 10.
  ASSERT_EQ(store.share(), 10u);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(store.issue("p" + std::to_string(i), "10.0.0.1"));
  EXPECT_EQ(store.issue("p10", "10.0.0.1"), std::unexpected(TicketRefusal::address_share_used));
  EXPECT_NE(capture.lines().find("WARN dravik_server::tickets: Join ticket share of 10.0.0.1 is used up (10); "
                                 "dropping registration for 'p10'"),
            std::string::npos)
      << capture.lines();
  // P3 becomes p3, which this address already holds, so it passes even with the share used up.
  EXPECT_TRUE(store.issue("P3", "10.0.0.1")) << "a refresh takes no new room";
  EXPECT_TRUE(store.issue("p10", "10.0.0.2")) << "another address is not affected";
  // A key another address holds becomes this one's.
  EXPECT_EQ(store.issue("p10", "10.0.0.1"), std::unexpected(TicketRefusal::address_share_used));
  // The refusal leaves p10 with its holder: an address at its limit cannot take over a key either.
  EXPECT_EQ(store.count_for("10.0.0.2"), 1u);
  // Used-up and expired tickets give the share back.
  EXPECT_TRUE(store.consume("p0"));
  // Consuming p0 brought the address down to 9 tickets, so one more fits.
  EXPECT_TRUE(store.issue("p11", "10.0.0.1"));
  clock->advance(301s);
  EXPECT_TRUE(store.issue("p12", "10.0.0.1"));
  // After 301 seconds the older tickets have expired, and issuing p12 cleared them from the count.
  EXPECT_EQ(store.count_for("10.0.0.1"), 1u);
}

// A full store takes room from the biggest holder for anyone holding fewer,
// its oldest ticket first; between equals it refuses.
TEST(JoinTicketStore, FullStoreMakesRoomForANewcomer) {
  auto clock = std::make_shared<auth::ManualClock>();
  JoinTicketStore store(clock, 32);
  // Sixteen owners with the full share of 2 make 32 tickets, exactly the capacity.
  ASSERT_EQ(store.share(), 2u);
  for (int owner = 0; owner < 16; ++owner) {
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(store.issue(fmt::format("o{}k{}", owner, i), fmt::format("10.0.0.{}", owner)));
      // A second between tickets gives each its own age, so the oldest is never a tie. The whole
      // loop takes 32 seconds, far from expiry.
      clock->advance(1s);
    }
  }
  ASSERT_EQ(store.size(), 32u);
  // The newcomer holds 0 against 2 for the others, so the oldest of their tickets, o0k0, makes way
  // and the size stays at 32.
  EXPECT_TRUE(store.issue("newcomer", "10.0.1.1"));
  EXPECT_EQ(store.size(), 32u);
  EXPECT_EQ(store.count_for("10.0.1.1"), 1u);
  // The oldest ticket of a biggest holder went.
  EXPECT_FALSE(store.consume("o0k0"));
  EXPECT_TRUE(store.consume("o0k1"));
  // Consuming o0k1 freed a place, and this fills it again with a fresh ticket. The store must be
  // full for the next issue to push one out.
  ASSERT_TRUE(store.issue("o0k1", "10.0.0.0"));
  // Every holder has 2 now but the newcomer and 10.0.0.0 (1 each); the next
  // biggest with the oldest ticket gives one up.
  EXPECT_TRUE(store.issue("second", "10.0.1.1"));
  EXPECT_EQ(store.count_for("10.0.0.1"), 1u);
  // The newcomer now has its full share of 2, so the refusal names the share and not the full
  // store.
  EXPECT_EQ(store.issue("third", "10.0.1.1"), std::unexpected(TicketRefusal::address_share_used));
  // Tickets of nobody are never taken, and nobody holds more than a holder with none.
  JoinTicketStore unowned(clock, 2);
  ASSERT_TRUE(unowned.issue("a"));
  ASSERT_TRUE(unowned.issue("b"));
  EXPECT_EQ(unowned.issue("c", "10.0.0.1"), std::unexpected(TicketRefusal::store_full));
}

struct PlayerKeyCase {
  std::string key;
  bool accepted;
};

class PlayerKeyTable : public ::testing::TestWithParam<PlayerKeyCase> {};

TEST_P(PlayerKeyTable, OnlyNamesAndUuids) { EXPECT_EQ(is_player_key(GetParam().key), GetParam().accepted) << GetParam().key; }

// A name has 1 to 16 characters; a UUID has 32 hex digits, either bare or with hyphens in the
// usual places. Nothing is trimmed or folded here, so a leading space is refused although the
// store would accept it. The key with a zero byte is built with its length, since otherwise it
// would end at St and pass as a name.
INSTANTIATE_TEST_SUITE_P(
    Keys, PlayerKeyTable,
    ::testing::Values(PlayerKeyCase{"Steve", true}, PlayerKeyCase{"_", true}, PlayerKeyCase{std::string(16, 'x'), true},
                      PlayerKeyCase{"069A79F4-44E9-4726-A5BE-FCA90E38AAF5", true},
                      PlayerKeyCase{"069a79f444e94726a5befca90e38aaf5", true}, PlayerKeyCase{"", false},
                      PlayerKeyCase{std::string(17, 'x'), false}, PlayerKeyCase{" Steve", false},
                      PlayerKeyCase{"Ste\x01ve", false}, PlayerKeyCase{"Steve\n", false},
                      PlayerKeyCase{std::string("St\0ve", 5), false}, PlayerKeyCase{"\u00c4rger", false},
                      PlayerKeyCase{"Al-ex", false}, PlayerKeyCase{"069a79f4-44e9-4726-a5be-fca90e38aaf", false},
                      PlayerKeyCase{"069a79f444e94726a5befca90e38aaf5a", false},
                      PlayerKeyCase{"069a79f4-44e9-4726-a5bef-ca90e38aaf5", false},
                      PlayerKeyCase{"069a79f4-44e9-4726-a5be-fca90e38aag5", false}));

}  // namespace
}  // namespace dravik::server::tickets
