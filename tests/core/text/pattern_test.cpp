#include "core/text/pattern.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace dravik::core::text {
namespace {

struct FindCase {
  const char* name;
  std::string_view pattern;
  bool caseless;
  std::string_view subject;
  std::optional<std::string_view> found;
};

// Classes follow Unicode, invalid bytes are searched around, and a broken
// pattern finds nothing instead of failing.
const FindCase kFindCases[] = {
    {"plain", "b+", false, "abbbc", "bbb"},
    {"leftmost", "[0-9]", false, "a1b2", "1"},
    {"caseless_flag", "tick", true, "TICK rate", "TICK"},
    {"case_kept_without_flag", "tick", false, "TICK rate", std::nullopt},
    {"unicode_digit", R"(\d+)", false, "x\u0663\u0664y", "\u0663\u0664"},
    {"unicode_space", R"(a\sb)", false, "a\u00a0b", "a\u00a0b"},
    {"unicode_word_boundary", R"(\bx)", false, "\u00e9x x", "x"},
    {"invalid_byte_skipped", "ok", false, "\xff\xfe ok", "ok"},
    {"invalid_byte_never_matches", "a.b", false, "a\xff" "b", std::nullopt},
    {"truncated_sequence_at_end", "z", false, "z\xe2\x82", "z"},
    {"not_compiled", "(unclosed", false, "(unclosed", std::nullopt},
    {"kelvin_sign_folds_to_k", R"(\x{212A})", true, "a k", "k"},
    {"class_with_multibyte_character", "[^\u00e9]+", false, "abc", "abc"},
    {"ascii_word_boundary", R"(\b\d{2}\b)", false, "a12 34", "34"},
    {"ascii_caseless_classes", "(?i)[a-z]:", false, "C:", "C:"},
    {"empty_subject", "x*", false, "", ""},
};

class PatternFind : public testing::TestWithParam<FindCase> {};

TEST_P(PatternFind, FindsTheLeftmostMatch) {
  const FindCase& c = GetParam();
  const Pattern pattern(c.pattern, c.caseless);
  const auto match = pattern.find(c.subject);
  ASSERT_EQ(match.has_value(), c.found.has_value());
  if (match) {
    EXPECT_EQ(match->text(), *c.found);
  }
  // The byte-wise twin used for ASCII subjects finds the same.
  if (is_ascii(c.subject)) {
    const auto ascii = pattern.find(c.subject, 0, SubjectText::ascii);
    ASSERT_EQ(ascii.has_value(), c.found.has_value());
    if (ascii) {
      EXPECT_EQ(ascii->text(), *c.found);
    }
  }
}

TEST(Pattern, TellsAsciiText) {
  EXPECT_TRUE(is_ascii(""));
  EXPECT_TRUE(is_ascii("plain \x7f text"));
  EXPECT_FALSE(is_ascii("caf\u00e9"));
  EXPECT_FALSE(is_ascii("\xff"));
}

INSTANTIATE_TEST_SUITE_P(Cases, PatternFind, testing::ValuesIn(kFindCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Pattern, ReportsWhyItDidNotCompile) {
  const Pattern broken("(unclosed");
  EXPECT_FALSE(broken.compiled());
  EXPECT_FALSE(broken.error().empty());
  EXPECT_EQ(broken.group_number("x"), -1);
  EXPECT_TRUE(Pattern("fine").compiled());
  EXPECT_TRUE(Pattern("fine").error().empty());
}

TEST(Pattern, NamesAndNumbersGroups) {
  const Pattern pattern(R"((?P<key>\w+)=(?P<value>\w+)?(?P<unused>!)?)");
  const auto match = pattern.find("  port=25565 ");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->group(pattern.group_number("key")), "port");
  EXPECT_EQ(match->group(pattern.group_number("value")), "25565");
  EXPECT_EQ(match->group(pattern.group_number("unused")), std::nullopt);
  EXPECT_EQ(match->group(pattern.group_number("missing")), std::nullopt);
  EXPECT_EQ(match->group(9), std::nullopt);
  EXPECT_EQ(pattern.group_number("missing"), -1);
}

TEST(Pattern, SearchesFromAnOffset) {
  const Pattern pattern("ab");
  EXPECT_EQ(pattern.find("ab ab", 1)->span().begin, 3u);
  EXPECT_FALSE(pattern.find("ab ab", 4));
  EXPECT_FALSE(pattern.find("ab", 3));
}

TEST(Pattern, StopsARunawaySearchAsNoMatch) {
  // The first branch backtracks exponentially before the second one would
  // match; the limits end the search (as no match) long before that.
  const std::string subject = std::string(32, 'a') + "b";
  EXPECT_TRUE(Pattern("a+b").find(subject));
  EXPECT_FALSE(Pattern("^(?:(a+)+c|a+b)").find(subject));
}

TEST(Pattern, IsSharedBetweenThreads) {
  const Pattern pattern(R"((?P<n>\d+) ticks)");
  std::vector<std::thread> threads;
  std::vector<int> found(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string line = std::to_string(t) + " ticks";
      for (int round = 0; round < 500; ++round) {
        const auto match = pattern.find(line);
        if (match && match->group(pattern.group_number("n")) == std::to_string(t)) ++found[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(found, std::vector<int>(4, 500));
}

struct ReplaceCase {
  const char* name;
  std::string_view pattern;
  std::string_view text;
  std::string_view replaced;
};

const ReplaceCase kReplaceCases[] = {
    {"none", "x", "abc", "abc"},
    {"every_match", "[0-9]+", "a1b22c333", "a#b#c#"},
    {"whole_text", "abc", "abc", "#"},
    {"non_overlapping", "aa", "aaaaa", "##a"},
    {"empty_matches_between_characters", "x*", "ab", "#a#b#"},
    {"empty_match_keeps_multibyte_characters", "x*", "\u00e9", "#\u00e9#"},
    {"empty_text_empty_match", "x*", "", "#"},
};

class PatternReplace : public testing::TestWithParam<ReplaceCase> {};

TEST_P(PatternReplace, ReplacesEveryMatchFromLeftToRight) {
  const ReplaceCase& c = GetParam();
  const Pattern pattern(c.pattern);
  const std::string out = replace_all(c.text, pattern, [](const PatternMatch&, std::string& sink) { sink += '#'; });
  EXPECT_EQ(out, c.replaced);
}

INSTANTIATE_TEST_SUITE_P(Cases, PatternReplace, testing::ValuesIn(kReplaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dravik::core::text
