/*
 * Checks the typed getters that look up a named entry in an NBT compound. Each one answers with an
 * empty optional when the entry is missing, has an unsuitable type or does not fit, or when the
 * value is not a compound.
 */
#include "core/world/nbt_accessors.hpp"

#include <gtest/gtest.h>

namespace dravik::core::world {
namespace {

NbtValue holding(NbtValue entry) {
  NbtCompound compound;
  compound.emplace("k", std::move(entry));
  return NbtValue{std::move(compound)};
}

TEST(NbtAccessorsTest, IntWidensAndRefusesWhatDoesNotFit) {
  EXPECT_EQ(nbt_get_int(holding(NbtValue{std::int8_t{-3}}), "k"), -3);
  EXPECT_EQ(nbt_get_int(holding(NbtValue{std::int16_t{-300}}), "k"), -300);
  EXPECT_EQ(nbt_get_int(holding(NbtValue{std::int32_t{7}}), "k"), 7);
  // The smallest int is written as a subtraction because 2147483648 does not fit an int literal.
  // The next line is one past the largest int, 2147483647, and is refused rather than wrapped.
  EXPECT_EQ(nbt_get_int(holding(NbtValue{std::int64_t{-2147483648LL}}), "k"), -2147483647 - 1);
  EXPECT_EQ(nbt_get_int(holding(NbtValue{std::int64_t{2147483648LL}}), "k"), std::nullopt);
  EXPECT_EQ(nbt_get_int(holding(NbtValue{NbtFloat{0}}), "k"), std::nullopt);
  EXPECT_EQ(nbt_get_int(holding(NbtValue{std::int32_t{7}}), "missing"), std::nullopt);
}

TEST(NbtAccessorsTest, LongWidens) {
  EXPECT_EQ(nbt_get_long(holding(NbtValue{std::int32_t{-1}}), "k"), -1);
  EXPECT_EQ(nbt_get_long(holding(NbtValue{std::int64_t{INT64_MIN}}), "k"), INT64_MIN);
  EXPECT_EQ(nbt_get_long(holding(NbtValue{NbtDouble{0}}), "k"), std::nullopt);
}

TEST(NbtAccessorsTest, StringAndBoolTakeOnlyTheirVariants) {
  EXPECT_EQ(nbt_get_string(holding(NbtValue{std::string("x")}), "k"), "x");
  EXPECT_EQ(nbt_get_string(holding(NbtValue{std::int8_t{1}}), "k"), std::nullopt);
  // Any non-zero byte is true, not just 1. Int is accepted as well, while Short and Long are not.
  EXPECT_EQ(nbt_get_bool(holding(NbtValue{std::int8_t{2}}), "k"), true);
  EXPECT_EQ(nbt_get_bool(holding(NbtValue{std::int32_t{0}}), "k"), false);
  EXPECT_EQ(nbt_get_bool(holding(NbtValue{std::int16_t{1}}), "k"), std::nullopt);
  EXPECT_EQ(nbt_get_bool(holding(NbtValue{std::int64_t{1}}), "k"), std::nullopt);
}

TEST(NbtAccessorsTest, NonCompoundsAnswerAbsent) {
  const NbtValue list{NbtList{NbtValue{std::int32_t{1}}}};
  EXPECT_EQ(nbt_get_int(list, "k"), std::nullopt);
  // The text equals the key, yet a string has no entries to find.
  EXPECT_EQ(nbt_get_string(NbtValue{std::string("k")}, "k"), std::nullopt);
  EXPECT_EQ(nbt_get_bool(NbtValue{NbtCompound{}}, "k"), std::nullopt);
}

}  // namespace
}  // namespace dravik::core::world
