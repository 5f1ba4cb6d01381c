/*
 * Pins down the small text builders that JSON error messages are made from: numbers, quoted
 * strings and lists of expected names. The expected texts follow Rust's formatting, so a change in
 * one character here changes the messages that callers see.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/json/float_text.hpp"
#include "core/json/messages.hpp"

namespace dravik::core::json {
namespace {

TEST(JsonFloatText, MatchesSerdeJsonsShortestForm) {
  // Whole numbers keep a ".0", which marks them as floating point. Exponents take over from 1e16
  // upwards and below 1e-5: 0.00001 stays decimal, 0.000001 becomes 1e-6.
  const std::pair<double, std::string> cases[] = {
      {20.0, "20.0"},
      {8080.0, "8080.0"},
      {1e3, "1000.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {123456.789, "123456.789"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {1.0 / 3.0, "0.3333333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(float_text(value), text);
}

TEST(JsonDebugQuoted, EscapesLikeRustsDebug) {
  // Splitting the zero width space literal before "b" matters, because b is a hex digit and would
  // be taken into the escape. The length of 4 keeps the NUL in its string.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", R"("abc")"},
      {"it's \"q\" \\", R"("it's \"q\" \\")"},
      {std::string("\n\t\r\0", 4), R"("\n\t\r\0")"},
      {"\x1f\x7f\b", R"("\u{1f}\u{7f}\u{8}")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\xE2\x80\x8B" "b", R"("a\u{200b}b")"},       // zero width space (format)
      {"e\xCC\x81", R"("e\u{301}")"},                 // combining accent (grapheme extender)
      {"\xC2\xA0", R"("\u{a0}")"},                    // no-break space
      {"\xFF", "\"\xEF\xBF\xBD\""},                   // invalid UTF-8 shows as U+FFFD
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_quoted(text), quoted);
}

TEST(JsonOneOf, ListsNamesLikeSerde) {
  const std::string_view names[] = {"a", "b", "c"};
  // Two names are joined by "or"; the "one of" form starts at three.
  EXPECT_EQ(one_of(std::span(names, 1)), "`a`");
  EXPECT_EQ(one_of(std::span(names, 2)), "`a` or `b`");
  EXPECT_EQ(one_of(names), "one of `a`, `b`, `c`");
}

}  // namespace
}  // namespace dravik::core::json
