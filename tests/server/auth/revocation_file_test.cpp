#include "server/auth/revocation_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace dravik::server::auth {
namespace {

// A hand-edited file can name one jti (or one user's cutoff) twice; whatever
// order the entries come in, the file written from them is one text, and
// that text reads back to itself.
TEST(RevocationFile, WrittenTextIsTheSameWhateverTheOrderGiven) {
  const std::array<RevokedSession, 4> sessions{{
      {"j1", "steve", 20},
      {"j1", "alex", 20},
      {"j1", "steve", 10},
      {"j0", "zed", 30},
  }};
  const std::array<UserCutoff, 4> cutoffs{{
      {"steve", {5, {"a"}}},
      {"steve", {5, {"b"}}},
      {"steve", {4, {"a", "b"}}},
      {"alex", {9, {}}},
  }};
  const std::string text = revocations_text({{sessions.begin(), sessions.end()}, {cutoffs.begin(), cutoffs.end()}});

  std::array<std::size_t, 4> order{0, 1, 2, 3};
  do {
    Revocations shuffled;
    for (const std::size_t i : order) {
      shuffled.sessions.push_back(sessions[i]);
      shuffled.cutoffs.push_back(cutoffs[i]);
    }
    EXPECT_EQ(revocations_text(shuffled), text);
  } while (std::ranges::next_permutation(order).found);

  const auto again = parse_revocations(text);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(revocations_text(*again), text);
}

}  // namespace
}  // namespace dravik::server::auth
