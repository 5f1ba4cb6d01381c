#include "core/text/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/whitespace.hpp"

namespace dravik::core::text {
namespace {

using Pieces = std::vector<std::string_view>;

TEST(SplitLinesTest, LinesEndAtLineFeedsWithoutTheirCarriageReturn) {
  const std::pair<std::string, Pieces> cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb\n", {"a", "b"}},
      {"\n\n", {"", ""}},
      {"a\rb\r\r\n", {"a\rb\r"}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(split_lines(text), lines) << text;
}

TEST(SplitWhitespaceTest, WordsAreSplitAtUnicodeWhiteSpace) {
  const std::pair<std::string, Pieces> cases[] = {
      {"", {}},
      {"  ", {}},
      {" a  b\tc\n", {"a", "b", "c"}},
      {"a\u00A0b\u3000c\u2028d", {"a", "b", "c", "d"}},
      {"a\u200Bb", {"a\u200Bb"}},  // a zero-width space is not White_Space
      {"\xff \xfe", {"\xff", "\xfe"}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(split_whitespace(text), words) << text;
}

}  // namespace
}  // namespace dravik::core::text
