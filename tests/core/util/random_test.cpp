#include "core/util/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace dravik::core::util {
namespace {

TEST(RandomTest, GivesTheRequestedNumberOfBytes) {
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{32}, std::size_t{4096}}) {
    const auto bytes = random_bytes(count);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(bytes->size(), count);
  }
}

TEST(RandomTest, TwoDrawsDiffer) {
  const auto a = random_bytes(32);
  const auto b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(RandomTest, FillsTheWholeSpan) {
  // 4096 bytes all left at zero by chance is impossible in practice; a short fill would leave a zero tail.
  std::array<std::uint8_t, 4096> buffer{};
  ASSERT_TRUE(fill_random(buffer).has_value());
  const auto tail = std::span(buffer).last(64);
  EXPECT_TRUE(std::any_of(tail.begin(), tail.end(), [](std::uint8_t b) { return b != 0; }));
}

}  // namespace
}  // namespace dravik::core::util
