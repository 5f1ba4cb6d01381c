// The admin listener's connection caps, in all and per client address.
#include "server/web/http/admission.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace dravik::tests {
namespace {

using server::web::http::Admission;

TEST(Admission, RefusesPastEitherCapAndGivesPlacesBack) {
  Admission admission(3, 2);
  std::vector<Admission::Ticket> held;
  auto take = [&](std::optional<std::string> address) {
    auto ticket = admission.admit(address);
    // Moving the ticket into held keeps its place taken; one left in the local would give the
    // place back when the lambda returns.
    if (ticket) held.push_back(std::move(*ticket));
    return ticket.has_value();
  };
  EXPECT_TRUE(take("127.0.0.1"));
  EXPECT_TRUE(take("127.0.0.1"));
  EXPECT_FALSE(take("127.0.0.1")) << "a third from one address";
  EXPECT_TRUE(take(std::nullopt)) << "the relay counts only in all";
  EXPECT_FALSE(take("127.0.0.2")) << "the listener is full";
  EXPECT_FALSE(take(std::nullopt));
  EXPECT_EQ(admission.open_count(), 3u);

  // Erasing the front shifts the later tickets down by move assignment, so this also checks that
  // assignment releases exactly one place.
  held.erase(held.begin());
  EXPECT_EQ(admission.open_count(), 2u);
  EXPECT_TRUE(take("127.0.0.1")) << "the place given back is free again";
  held.clear();
  EXPECT_EQ(admission.open_count(), 0u);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(take("::1"));
  // Only two of the three places are taken here, so the refusal comes from the per-address cap.
  EXPECT_FALSE(take("::1"));
}

TEST(Admission, AMovedTicketGivesItsPlaceBackOnce) {
  Admission admission(1, 1);
  auto first = admission.admit("a");
  ASSERT_TRUE(first);
  {
    Admission::Ticket moved = std::move(*first);
    // Destroying the moved-from ticket must release nothing, since moved still holds the place.
    first.reset();
    EXPECT_EQ(admission.open_count(), 1u);
  }
  EXPECT_EQ(admission.open_count(), 0u);
  auto again = admission.admit("a");
  ASSERT_TRUE(again);
  // Address b holds nothing, so only the total cap of one can refuse it.
  EXPECT_FALSE(admission.admit("b"));
}

}  // namespace
}  // namespace dravik::tests
