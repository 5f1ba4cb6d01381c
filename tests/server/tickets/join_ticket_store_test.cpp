#include "server/tickets/join_ticket_store.hpp"

#include <gtest/gtest.h>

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
  clock->advance(100s);
  // An expired ticket admits nothing and is gone all the same.
  EXPECT_FALSE(store.consume("expires"));
  EXPECT_EQ(store.size(), 1u);
  clock->advance(199s);
  EXPECT_TRUE(store.consume("refreshed"));
}

TEST(JoinTicketStore, PurgeDropsOnlyExpiredTickets) {
  auto clock = std::make_shared<auth::ManualClock>();
  JoinTicketStore store(clock);
  ASSERT_TRUE(store.issue("old"));
  clock->advance(100s);
  ASSERT_TRUE(store.issue("new"));
  clock->advance(200s);
  store.purge(clock->monotonic());
  EXPECT_EQ(store.size(), 1u);
  EXPECT_TRUE(store.consume("new"));
}

TEST(JoinTicketStore, FullStoreRefusesEvenRefreshesUntilTicketsExpire) {
  tests::LogCapture capture;
  auto clock = std::make_shared<auth::ManualClock>();
  JoinTicketStore store(clock);
  ASSERT_TRUE(store.issue("early"));
  clock->advance(10s);
  for (std::size_t i = 1; i < kMaxJoinTickets; ++i) ASSERT_TRUE(store.issue("player" + std::to_string(i)));
  EXPECT_EQ(store.size(), kMaxJoinTickets);

  EXPECT_FALSE(store.issue("Newcomer"));
  EXPECT_FALSE(store.issue("player1"));
  EXPECT_NE(capture.lines().find("WARN dravik_server::tickets: Join ticket store is full (5000); dropping "
                                 "registration for 'Newcomer'"),
            std::string::npos)
      << capture.lines();

  // Once the first ticket has run out, the purge makes room.
  clock->advance(291s);
  EXPECT_TRUE(store.issue("Newcomer"));
  EXPECT_EQ(store.size(), kMaxJoinTickets);
  EXPECT_TRUE(store.consume("newcomer"));
}

}  // namespace
}  // namespace dravik::server::tickets
