#include "core/util/uuid.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace dravik::core::util {
namespace {

TEST(UuidTest, VersionFourLowerCaseText) {
  // Version nibble 4; variant bits 10xx, so the 17th hex digit is one of 8, 9, a, b.
  const std::string id = uuid_v4();
  EXPECT_THAT(id, testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

TEST(UuidTest, EveryCallGivesANewValue) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) seen.insert(uuid_v4());
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace dravik::core::util
