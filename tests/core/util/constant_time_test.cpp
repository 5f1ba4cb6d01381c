/*
 * Checks the yes or no answer of the comparison, not its timing, for strings and for byte vectors
 * made from the same rows.
 */
#include "core/util/constant_time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dravik::core::util {
namespace {

struct CompareCase {
  std::string a;
  std::string b;
  bool equal;
};

// The explicit lengths keep the NUL inside the strings, so a comparison that stopped there would
// wrongly call the last two rows equal.
const CompareCase kCases[] = {
    {"", "", true},
    {"token", "token", true},
    {"token", "tokeN", false},
    {"token", "Token", false},
    {"token", "token ", false},
    {"token", "", false},
    {std::string("a\0b", 3), std::string("a\0c", 3), false},
    {std::string("a\0b", 3), "a", false},
};

TEST(ConstantTimeEqualTest, Table) {
  for (const CompareCase& c : kCases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal);
    const std::vector<std::uint8_t> a(c.a.begin(), c.a.end()), b(c.b.begin(), c.b.end());
    EXPECT_EQ(constant_time_equal(a, b), c.equal);
  }
}

}  // namespace
}  // namespace dravik::core::util
