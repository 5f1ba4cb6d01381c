#include "core/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dravik::core::text {
namespace {

// U+FFFD REPLACEMENT CHARACTER, spliced into the expected texts by literal concatenation.
#define FFFD "\xEF\xBF\xBD"

struct LossyCase {
  const char* name;
  std::string input;
  std::string decoded;
};

const LossyCase kLossyCases[] = {
    {"empty", "", ""},
    {"ascii", "plain text", "plain text"},
    {"well_formed_mixed", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"max_code_point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"noncharacter_is_well_formed", "\xEF\xBF\xBF", "\xEF\xBF\xBF"},
    {"embedded_nul", std::string("a\0b", 3), std::string("a\0b", 3)},
    // Truncated sequences: the whole valid prefix becomes a single U+FFFD.
    {"truncated_four_byte", "\xF0\x90\x80", FFFD},
    {"truncated_three_byte", "\xE2\x82", FFFD},
    {"truncated_then_ascii", "\xE2\x82x", FFFD "x"},
    {"lone_lead_at_end", "a\xC2", "a" FFFD},
    // Bytes that can never start a valid sequence are replaced one by one.
    {"overlong_nul", "\xC0\x80", FFFD FFFD},
    {"overlong_two_byte", "\xC1\xBF", FFFD FFFD},
    {"overlong_three_byte", "\xE0\x80\xAF", FFFD FFFD FFFD},
    {"overlong_four_byte", "\xF0\x8F\xBF\xBF", FFFD FFFD FFFD FFFD},
    {"surrogate", "\xED\xA0\x80", FFFD FFFD FFFD},
    {"above_max_code_point", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
    {"five_byte_form", "\xF8\x88\x80\x80\x80", FFFD FFFD FFFD FFFD FFFD},
    {"ff_fe", "\xFF\xFE", FFFD FFFD},
    {"lone_continuations", "\x80\xBF", FFFD FFFD},
    // The example from the Unicode standard's discussion of U+FFFD substitution.
    {"unicode_example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     "a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d"},
    {"consecutive_truncations", "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", FFFD FFFD FFFD FFFD "A"},
    {"replacement_character_itself", FFFD, FFFD},
};

class LossyUtf8Test : public testing::TestWithParam<LossyCase> {};

TEST_P(LossyUtf8Test, ReplacesEachMaximalSubpart) {
  const LossyCase& c = GetParam();
  EXPECT_EQ(from_utf8_lossy(c.input), c.decoded);
  EXPECT_EQ(is_valid_utf8(c.input), c.input == c.decoded);
  EXPECT_TRUE(is_valid_utf8(from_utf8_lossy(c.input)));
}

INSTANTIATE_TEST_SUITE_P(Table, LossyUtf8Test, testing::ValuesIn(kLossyCases),
                         [](const auto& info) { return std::string(info.param.name); });

#undef FFFD

}  // namespace
}  // namespace dravik::core::text
