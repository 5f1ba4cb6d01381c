#include "core/text/case.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dravik::core::text {
namespace {

struct LowerCase {
  const char* name;
  std::string input;
  std::string lower;
};

const LowerCase kUnicodeCases[] = {
    {"ascii", "HeLLo, World 123", "hello, world 123"},
    {"latin1", "\xC3\x80\xC3\x89\xC3\x8E\xC3\x96", "\xC3\xA0\xC3\xA9\xC3\xAE\xC3\xB6"},  // ÀÉÎÖ -> àéîö
    // Root locale: "I" lowers to "i" (not Turkish dotless) and "İ" to "i" + COMBINING DOT ABOVE.
    {"capital_i", "I", "i"},
    {"capital_i_with_dot_grows", "\xC4\xB0", "i\xCC\x87"},
    {"capital_sharp_s", "\xE1\xBA\x9E", "\xC3\x9F"},  // ẞ -> ß
    // Final sigma depends on context: ΟΔΟΣ -> οδος.
    {"greek_final_sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
    {"cyrillic", "\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},  // МИР -> мир
    {"deseret_four_byte", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},          // U+10400 -> U+10428
    {"already_lower_and_symbols", "already lower \xE2\x82\xAC", "already lower \xE2\x82\xAC"},
    {"empty", "", ""},
    {"ill_formed_bytes_copied", "A\xFF" "B\xC3", "a\xFF" "b\xC3"},
};

class ToLowerTest : public testing::TestWithParam<LowerCase> {};

TEST_P(ToLowerTest, LowersWithRootLocaleRules) { EXPECT_EQ(to_lower(GetParam().input), GetParam().lower); }

INSTANTIATE_TEST_SUITE_P(Table, ToLowerTest, testing::ValuesIn(kUnicodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ToLowerGrowthTest, ResultLongerThanInputIsComplete) {
  // Every "İ" (2 bytes) becomes 3 bytes, so the first attempt's buffer is too small.
  std::string input, expected;
  for (int i = 0; i < 100; ++i) {
    input += "\xC4\xB0";
    expected += "i\xCC\x87";
  }
  EXPECT_EQ(to_lower(input), expected);
}

TEST(AsciiLowerTest, LowersOnlyAsciiCapitals) {
  EXPECT_EQ(ascii_lower("JSON5.Hocon"), "json5.hocon");
  EXPECT_EQ(ascii_lower("\xC3\x80" "BC@[`{"), "\xC3\x80" "bc@[`{");  // À unchanged; neighbours of A-Z unchanged
  EXPECT_EQ(ascii_lower(std::string("A\0B", 3)), std::string("a\0b", 3));
  EXPECT_EQ(ascii_lower('Z'), 'z');
  EXPECT_EQ(ascii_lower('\xC3'), '\xC3');
}

}  // namespace
}  // namespace dravik::core::text
