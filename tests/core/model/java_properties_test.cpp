/*
 * Checks how the bytes of a properties file become keys and values under the rules of Java's own
 * loader, and where malformed unicode escapes are reported. The readable files form a
 * parameterized suite with one named test each. Two plain tests cover the escapes:
 * load_java_properties reports a line number, find_malformed_unicode_escape an offset into the
 * text.
 */
#include "core/model/java_properties.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace dravik::core::model {
namespace {

struct LoadCase {
  // Becomes the end of the test's name, so it must be unique in the suite and hold only letters,
  // digits and underscores.
  const char* name;
  std::string bytes;
  JavaProperties expected;
};

class JavaPropertiesLoadTest : public ::testing::TestWithParam<LoadCase> {};

// What java.util.Properties.load(InputStream) gives for each file.
TEST_P(JavaPropertiesLoadTest, ReadsWhatJavaReads) {
  auto loaded = load_java_properties(GetParam().bytes);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, GetParam().expected);
}

// Expected text is UTF-8, so the single byte E9 comes back as C3 A9. Blanks around one separator
// are skipped and what follows is value, which is why "e = : 5" gives ": 5". A backslash at the
// end of a comment does not continue it, so d=4 is still read.
INSTANTIATE_TEST_SUITE_P(
    Files, JavaPropertiesLoadTest,
    ::testing::Values(
        LoadCase{"empty", "", {}},
        LoadCase{"separators", "a=1\nb:2\nc 3\nd\t=\t4\ne = : 5\nf\n", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"},
                                                                          {"e", ": 5"}, {"f", ""}}},
        LoadCase{"blank_then_one_separator", "a  =b\nc  x=y\n", {{"a", "b"}, {"c", "x=y"}}},
        LoadCase{"last_occurrence_wins", "a=1\nb=2\na=3\n", {{"a", "3"}, {"b", "2"}}},
        LoadCase{"line_ends", "a=1\rb=2\r\nc=3\n\n\r\rd=4", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
        LoadCase{"comments", "#a=1\n  !b=2\n\t# c=3\\\nd=4\n", {{"d", "4"}}},
        LoadCase{"hash_inside_a_line_is_text", "a=#1\nb #=2\n", {{"a", "#1"}, {"b", "#=2"}}},
        LoadCase{"continuation_swallows_the_next_line", "motd=hello \\\nserver-port=25565\n",
                 {{"motd", "hello server-port=25565"}}},
        LoadCase{"continuation_skips_leading_blanks", "a=x\\\n   \t y\n", {{"a", "xy"}}},
        LoadCase{"continuation_with_crlf", "a=x\\\r\ny\r\nb=2", {{"a", "xy"}, {"b", "2"}}},
        LoadCase{"continued_key", "server-\\\n   port=1\n", {{"server-port", "1"}}},
        LoadCase{"continuation_then_empty_line_ends", "a=x\\\n\nb=2\n", {{"a", "x"}, {"b", "2"}}},
        LoadCase{"continued_hash_is_not_a_comment", "a=x\\\n#y\n", {{"a", "x#y"}}},
        LoadCase{"even_backslashes_do_not_continue", "a=x\\\\\nb=2\n", {{"a", "x\\"}, {"b", "2"}}},
        LoadCase{"dangling_backslash_at_end_of_file", "motd=hello \\", {{"motd", "hello "}}},
        LoadCase{"dangling_backslash_then_line_end", "motd=hello \\\n", {{"motd", "hello "}}},
        LoadCase{"escapes", "a=\\t\\n\\r\\f\\q\\\\\\=\nb\\ c\\:d=e\n", {{"a", "\t\n\r\fq\\="}, {"b c:d", "e"}}},
        LoadCase{"unicode_escapes", "server\\u002dport=1\nk=\\u00e9\\u0041\n", {{"server-port", "1"}, {"k", "\xc3\xa9" "A"}}},
        LoadCase{"surrogate_pair", "k=\\ud83d\\ude00\n", {{"k", "\xf0\x9f\x98\x80"}}},
        LoadCase{"latin1_bytes", "k=\xe9\n", {{"k", "\xc3\xa9"}}},
        LoadCase{"form_feed_is_blank", "\fa\f=\fb\n", {{"a", "b"}}},
        LoadCase{"lone_backslash_line", "\\", {{"", ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JavaPropertiesLoad, AMalformedUnicodeEscapeFailsTheWholeFileAtItsLine) {
  // Lines count from 1, empty ones included, and a carriage return with or without a line feed
  // ends one. A continued line is reported where it starts: in the fourth case the bad escape
  // stands on the third line, but the answer is 2.
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"a=1\nmotd=\\u00\nserver-port=1\n", 2},
      {"a=1\r\nb=2\r\nk\\u12x4=v\n", 3},
      {"a=1\rb=\\uzzzz", 2},
      {"# \\u00 in a comment is fine\nv=x\\\n  \\u0", 2},
      {"\n\nv=\\u", 3},
  };
  for (const auto& [bytes, line] : cases) {
    auto loaded = load_java_properties(bytes);
    ASSERT_FALSE(loaded) << bytes;
    EXPECT_EQ(loaded.error().line, line) << bytes;
  }
}

TEST(JavaPropertiesEscapes, FindsTheFirstMalformedUnicodeEscape) {
  // The offset is that of the backslash that opens the escape. In the last text the first two
  // backslashes form a pair, so the third one, at 2, starts the bad escape.
  const std::pair<std::string_view, std::optional<std::size_t>> cases[] = {
      {"plain", std::nullopt},
      {"\\u0041\\uFFff", std::nullopt},
      {"\\\\u00", std::nullopt},  // an escaped backslash, then text
      {"a\\u00", 1},
      {"\\u", 0},
      {"ok\\u0041 \\u12g4", 9},
      {"\\\\\\u0", 2},
  };
  for (const auto& [text, at] : cases) EXPECT_EQ(find_malformed_unicode_escape(text), at) << text;
}

}  // namespace
}  // namespace dravik::core::model
