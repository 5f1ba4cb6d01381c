#include "core/text/hex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dravik::core::text {
namespace {

std::vector<std::uint8_t> hex_input(std::string_view text) { return {text.begin(), text.end()}; }

TEST(HexEncodeTest, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(hex_encode(std::string_view("")), "");
  EXPECT_EQ(hex_encode(std::string_view("foobar")), "666f6f626172");
  const std::vector<std::uint8_t> edges = {0x00, 0x0f, 0x10, 0xab, 0xff};
  EXPECT_EQ(hex_encode(edges), "000f10abff");
}

TEST(HexDecodeTest, AcceptsBothCases) {
  EXPECT_EQ(hex_decode("666f6f626172"), hex_input("foobar"));
  EXPECT_EQ(hex_decode("666F6F626172"), hex_input("foobar"));
  EXPECT_EQ(hex_decode("aBcD"), (std::vector<std::uint8_t>{0xab, 0xcd}));
  EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t>{});
}

struct HexErrorCase {
  const char* name;
  std::string input;
  std::string message;
};

const HexErrorCase kErrorCases[] = {
    {"odd_length", "abc", "Odd number of digits"},
    {"odd_length_wins_over_bad_character", "zz1", "Odd number of digits"},
    {"bad_first_of_pair", "12g4", "Invalid character 'g' at position 2"},
    {"bad_second_of_pair", "1g", "Invalid character 'g' at position 1"},
    {"first_bad_character_reported", "00xZ", "Invalid character 'x' at position 2"},
    {"space", "00 0", "Invalid character ' ' at position 2"},
    {"line_feed", "0\n", "Invalid character '\\n' at position 1"},
    {"tab", "\t0", "Invalid character '\\t' at position 0"},
    {"carriage_return", "\r0", "Invalid character '\\r' at position 0"},
    {"nul", std::string("\0" "0", 2), "Invalid character '\\0' at position 0"},
    {"single_quote", "'0", "Invalid character '\\'' at position 0"},
    {"double_quote", "\"0", "Invalid character '\"' at position 0"},
    {"backslash", "\\0", "Invalid character '\\\\' at position 0"},
    {"control", "\x01" "0", "Invalid character '\\u{1}' at position 0"},
    {"delete", "\x7f" "0", "Invalid character '\\u{7f}' at position 0"},
    {"c1_control", "\x85" "0", "Invalid character '\\u{85}' at position 0"},
    {"no_break_space", "\xA0" "0", "Invalid character '\\u{a0}' at position 0"},
    {"soft_hyphen", "\xAD" "0", "Invalid character '\\u{ad}' at position 0"},
    // A non-ASCII byte is shown as the Latin-1 character of that value.
    {"latin1_letter", "\xE9" "0", "Invalid character '\xC3\xA9' at position 0"},
    {"inverted_exclamation", "00\xA1" "0", "Invalid character '\xC2\xA1' at position 2"},
};

class HexDecodeErrorTest : public testing::TestWithParam<HexErrorCase> {};

TEST_P(HexDecodeErrorTest, ExactMessage) {
  const auto decoded = hex_decode(GetParam().input);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Table, HexDecodeErrorTest, testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HexRoundTripTest, EveryByteValue) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(hex_decode(hex_encode(all)), all);
}

}  // namespace
}  // namespace dravik::core::text
