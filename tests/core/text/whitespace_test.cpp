/*
 * Checks white space trimming on UTF-8 strings with one table that gives, for each input, the text
 * left after trimming both ends, the start or the end. The copying and the view form of two-sided
 * trimming share one expected value, so they cannot drift apart. Input with NUL bytes has its own
 * test, because the table's string literals would end at the first NUL.
 */
#include "core/text/whitespace.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dravik::core::text {
namespace {

struct TrimCase {
  const char* name;
  std::string input;
  std::string both;
  std::string start;
  std::string end;
};

const TrimCase kTrimCases[] = {
    {"empty", "", "", "", ""},
    {"ascii_spaces", "  a b  ", "a b", "a b  ", "  a b"},
    {"ascii_controls", "\t\n\v\f\r x \r\n", "x", "x \r\n", "\t\n\v\f\r x"},
    {"next_line_u0085", "\xC2\x85x\xC2\x85", "x", "x\xC2\x85", "\xC2\x85x"},
    {"nbsp_ideographic_line_separator", "\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8", "x", "x\xE2\x80\xA8",
     "\xC2\xA0\xE3\x80\x80x"},
    {"em_space_paragraph_separator", "\xE2\x80\x83x y\xE2\x80\xA9", "x y", "x y\xE2\x80\xA9", "\xE2\x80\x83x y"},
    {"only_white_space", " \xE2\x80\x83\t ", "", "", ""},
    // U+200B ZERO WIDTH SPACE and U+FEFF are not White_Space.
    {"zero_width_space_kept", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B",
     "\xE2\x80\x8Bx\xE2\x80\x8B"},
    {"bom_kept", "\xEF\xBB\xBFx ", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx ", "\xEF\xBB\xBFx"},
    {"interior_white_space_kept", " a \xE3\x80\x80 b ", "a \xE3\x80\x80 b", "a \xE3\x80\x80 b ", " a \xE3\x80\x80 b"},
    // Ill-formed bytes are content, even a truncated white space character.
    {"ill_formed_bytes_stop_trimming", " \xFF \xE3\x80 ", "\xFF \xE3\x80", "\xFF \xE3\x80 ", " \xFF \xE3\x80"},
    {"lone_continuation_byte", "\x80 ", "\x80", "\x80 ", "\x80"},
};

class TrimTest : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, TrimsUnicodeWhiteSpace) {
  const TrimCase& c = GetParam();
  EXPECT_EQ(trim(c.input), c.both);
  const std::string_view input = c.input;
  const std::string_view view = trim_view(input);
  EXPECT_EQ(view, c.both);
  // For "  a b  " the view has to start at byte 2 and end at byte 5 of the 7 input bytes. Equal
  // text alone would not show that no copy was made.
  const bool inside = view.data() >= input.data() && view.data() + view.size() <= input.data() + input.size();
  // An empty view may carry a null or unrelated pointer, so its place is not checked.
  if (!view.empty()) {
    EXPECT_TRUE(inside) << "a view into the input";
  }
  EXPECT_EQ(trim_start(c.input), c.start);
  EXPECT_EQ(trim_end(c.input), c.end);
}

INSTANTIATE_TEST_SUITE_P(Table, TrimTest, testing::ValuesIn(kTrimCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TrimBytesTest, KeepsEmbeddedNulBytes) {
  // The length 5 is needed: without it the constructor stops at the leading NUL and gives an empty
  // string.
  const std::string input("\0 x \0", 5);
  // NUL is not white space, so the spaces beside the NULs count as interior and stay.
  EXPECT_EQ(trim(std::string(" ") + input + " "), input);
}

}  // namespace
}  // namespace dravik::core::text
