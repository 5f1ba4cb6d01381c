/*
 * Checks the conversion of JSON into C++ types, both the values produced and the exact error
 * messages. Most tests go through outcome, which turns a read into one comparable string, while
 * tests of values dereference the result of read_text directly. The last test feeds already parsed
 * nlohmann values to read_json instead, where there is no text and so no line or column. Error
 * wording and places follow serde_json, so a change in wording, number formatting or column
 * counting breaks these tests.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/strict_reader.hpp"

namespace dravik::core::json {
namespace {

// The message read_text<T> gives for `text`, or "ok".
template <class T>
std::string outcome(std::string_view text) {
  // The value itself is dropped here, so "ok" proves acceptance and not correctness.
  // IntegersReadTheirValues and ContainersReadTheirValues compare the values.
  const auto value = read_text<T>(text);
  return value ? "ok" : value.error().message;
}

struct IntegerCase {
  // Holds one instantiation of outcome, which lets a single table cover reads into different
  // integer types.
  std::function<std::string(std::string_view)> read;
  std::string text;
  std::string expected;
};

// Each width is tried at its limits and one step beyond them. A number's error column is that of
// its last character, so `-129` fails at column 4 and `128` at column 3.
TEST(JsonValueReader, IntegerRangesAreExactForEveryWidth) {
  // A literal that fits neither 64-bit type is read as floating point before the target type is
  // considered. That is why 9223372036854775808 is an invalid value for i64, since it still fits
  // u64, while -9223372036854775809 is an invalid type.
  const IntegerCase cases[] = {
      {outcome<std::int8_t>, "-128", "ok"},
      {outcome<std::int8_t>, "127", "ok"},
      {outcome<std::int8_t>, "-129", "invalid value: integer `-129`, expected i8 at line 1 column 4"},
      {outcome<std::int8_t>, "128", "invalid value: integer `128`, expected i8 at line 1 column 3"},
      {outcome<std::int16_t>, "-32768", "ok"},
      {outcome<std::int16_t>, "32767", "ok"},
      {outcome<std::int16_t>, "-32769", "invalid value: integer `-32769`, expected i16 at line 1 column 6"},
      {outcome<std::int16_t>, "32768", "invalid value: integer `32768`, expected i16 at line 1 column 5"},
      {outcome<std::int32_t>, "-2147483648", "ok"},
      {outcome<std::int32_t>, "2147483647", "ok"},
      {outcome<std::int32_t>, "-2147483649",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
      {outcome<std::int32_t>, "2147483648",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {outcome<std::int64_t>, "-9223372036854775808", "ok"},
      {outcome<std::int64_t>, "9223372036854775807", "ok"},
      {outcome<std::int64_t>, "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {outcome<std::int64_t>, "-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20"},
      {outcome<std::uint8_t>, "0", "ok"},
      {outcome<std::uint8_t>, "255", "ok"},
      {outcome<std::uint8_t>, "256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {outcome<std::uint8_t>, "-1", "invalid value: integer `-1`, expected u8 at line 1 column 2"},
      {outcome<std::uint16_t>, "65535", "ok"},
      {outcome<std::uint16_t>, "65536", "invalid value: integer `65536`, expected u16 at line 1 column 5"},
      {outcome<std::uint32_t>, "4294967295", "ok"},
      {outcome<std::uint32_t>, "4294967296",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {outcome<std::uint32_t>, "-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {outcome<std::uint64_t>, "18446744073709551615", "ok"},
      {outcome<std::uint64_t>, "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
      {outcome<std::uint64_t>, "-9223372036854775808",
       "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 20"},
  };
  // The input text is added to a failure, because the expected message alone may not tell which
  // row broke.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

TEST(JsonValueReader, IntegersReadTheirValues) {
  EXPECT_EQ(*read_text<std::int8_t>("-128"), -128);
  // The lowest i64 has no positive counterpart in the same type, so a reader that parsed the
  // digits first and negated them afterwards could overflow here.
  EXPECT_EQ(*read_text<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*read_text<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  // Blanks before and after the number are accepted and do not count as trailing characters.
  EXPECT_EQ(*read_text<std::uint16_t>(" 8080 "), 8080);
}

// The form of the literal decides, not its value: 8080.0 and 1e3 are whole numbers within u16
// range and are still refused. Even `-0` counts as floating point, since an integer cannot keep
// its sign.
TEST(JsonValueReader, FloatsAreNeverIntegers) {
  // Messages print the parsed number and not the source text, so `1e3` appears as `1000.0` while
  // `1e16` stays in exponent form. Scalars are placed at their last character, but sequences and
  // maps just before their opening bracket: `{}` gives column 0, and ` [80]` gives column 1 for
  // the one blank.
  const std::pair<std::string, std::string> cases[] = {
      {"8080.0", "invalid type: floating point `8080.0`, expected u16 at line 1 column 6"},
      {"1e3", "invalid type: floating point `1000.0`, expected u16 at line 1 column 3"},
      {"1.5", "invalid type: floating point `1.5`, expected u16 at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected u16 at line 1 column 2"},
      {"1e16", "invalid type: floating point `1e16`, expected u16 at line 1 column 4"},
      {"\"80\"", "invalid type: string \"80\", expected u16 at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected u16 at line 1 column 4"},
      {"null", "invalid type: null, expected u16 at line 1 column 4"},
      {" [80]", "invalid type: sequence, expected u16 at line 1 column 1"},
      {"{}", "invalid type: map, expected u16 at line 1 column 0"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(outcome<std::uint16_t>(text), message) << text;
}

// The conversion goes one way: an integer literal is good for a floating point target, though the
// reverse is refused.
TEST(JsonValueReader, FloatsTakeIntegersToo) {
  EXPECT_EQ(*read_text<double>("5"), 5.0);
  EXPECT_EQ(*read_text<double>("-5"), -5.0);
  // Exact comparison holds because the parsed text and the C++ literal must round to the same
  // double.
  EXPECT_EQ(*read_text<double>("2.5e-3"), 0.0025);
  EXPECT_EQ(*read_text<float>("0.5"), 0.5f);
  EXPECT_EQ(outcome<double>("\"1\""), "invalid type: string \"1\", expected f64 at line 1 column 3");
}

TEST(JsonValueReader, ScalarsNameWhatTheyExpected) {
  // Numbers are not taken as truth values, so 1 does not read as true.
  EXPECT_EQ(outcome<bool>("1"), "invalid type: integer `1`, expected a boolean at line 1 column 1");
  EXPECT_EQ(outcome<std::string>("false"), "invalid type: boolean `false`, expected a string at line 1 column 5");
  EXPECT_EQ(outcome<std::string>("-7"), "invalid type: integer `-7`, expected a string at line 1 column 2");
  EXPECT_EQ(outcome<std::vector<int>>("{\n}"), "invalid type: map, expected a sequence at line 1 column 0");
  // The reader decodes the escape to a real newline and the message escapes it again. The column
  // still counts source characters: blank, quote, a, backslash, n, b, quote make 7.
  EXPECT_EQ(outcome<std::vector<int>>(" \"a\\nb\""),
            "invalid type: string \"a\\nb\", expected a sequence at line 1 column 7");
  // The extra parentheses keep the comma in the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((outcome<std::map<std::string, int>>("[]")), "invalid type: sequence, expected a map at line 1 column 0");
}

TEST(JsonValueReader, ContainersPlaceTheirElementErrors) {
  EXPECT_EQ(outcome<std::vector<std::uint8_t>>("[1, 2,\n 300]"),
            "invalid value: integer `300`, expected u8 at line 2 column 4");
  // The place is the closing quote of "x", the 14th character, and not the key or the start of the
  // map.
  EXPECT_EQ((outcome<std::map<std::string, std::int32_t>>(R"({"a":1,"b":"x"})")),
            "invalid type: string \"x\", expected i32 at line 1 column 14");
  // null satisfies the optional and true its inner type. The 0 fails with the inner type's
  // wording, so the optional adds nothing to the message.
  EXPECT_EQ(outcome<std::vector<std::optional<bool>>>("[null, true, 0]"),
            "invalid type: integer `0`, expected a boolean at line 1 column 14");
}

TEST(JsonValueReader, ContainersReadTheirValues) {
  EXPECT_EQ(*read_text<std::vector<std::optional<int>>>("[1, null, -3]"),
            (std::vector<std::optional<int>>{1, std::nullopt, -3}));
  // A later duplicate wins, as in serde's maps.
  const auto map = read_text<std::map<std::string, std::vector<std::string>>>(R"({"b":["x"],"a":[],"b":["y","z"]})");
  // Stops the test on a failed read, since the next line dereferences the result.
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(*map, (std::map<std::string, std::vector<std::string>>{{"a", {}}, {"b", {"y", "z"}}}));
  // Two layers are involved: the read succeeds, and the value it yields is an empty optional.
  EXPECT_EQ(*read_text<std::optional<std::string>>("null"), std::nullopt);
  // The raw string leaves the escapes for the JSON reader. The surrogate pair D83D DE00 must join
  // into one four-byte UTF-8 character, not two separate ones.
  EXPECT_EQ(*read_text<std::string>(R"("\u00e9\uD83D\uDE00")"), "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonValueReader, FreeFormValuesPassThrough) {
  const auto ordered = read_text<nlohmann::ordered_json>(R"({"b":1,"a":[true,null,-2,2.5,"x"],"b":3})");
  ASSERT_TRUE(ordered.has_value());
  // The repeated key "b" takes the later value 3 but keeps its first position, ahead of "a".
  EXPECT_EQ(ordered->dump(), R"({"b":3,"a":[true,null,-2,2.5,"x"]})");
  const auto sorted = read_text<nlohmann::json>(R"({"b":1,"a":{}})");
  ASSERT_TRUE(sorted.has_value());
  // nlohmann::json stores object keys in sorted order, so the order of the text is lost here.
  EXPECT_EQ(sorted->dump(), R"({"a":{},"b":1})");
}

TEST(JsonValueReader, ShapeErrorsBeforeASyntaxErrorWin) {
  // serde_json reads as it parses, so whatever comes first in the text wins.
  EXPECT_EQ(outcome<std::vector<std::uint8_t>>("[1, 256, }"),
            "invalid value: integer `256`, expected u8 at line 1 column 7");
  // With both elements in range, reading goes on to the brace at column 8, where a value was due.
  EXPECT_EQ(outcome<std::vector<std::uint8_t>>("[1, 2, }"), "expected value at line 1 column 8");
  EXPECT_EQ(outcome<std::vector<std::uint8_t>>("[1, 2] x"), "trailing characters at line 1 column 8");
  // The target is a scalar, so the opening bracket already fails and the broken end is not
  // reported.
  EXPECT_EQ(outcome<std::uint8_t>("[1, 2, }"), "invalid type: sequence, expected u8 at line 1 column 0");
  EXPECT_EQ(outcome<std::string>("5 x"), "invalid type: integer `5`, expected a string at line 1 column 1");
  // The closing parenthesis belongs to the raw string literal, so the JSON text ends after the 2,
  // at column 9.
  EXPECT_EQ(outcome<nlohmann::json>(R"({"a":[1,2)"), "EOF while parsing a list at line 1 column 9");
  const auto syntax = read_text<std::vector<int>>("[1,]");
  ASSERT_FALSE(syntax.has_value());
  // Malformed text has kind Syntax, whereas a well-formed value of the wrong shape or range has
  // kind Data, as the next test checks.
  EXPECT_EQ(syntax.error().kind, Error::Kind::Syntax);
}

TEST(JsonValueReader, ParsedNlohmannValuesGiveMessagesWithoutPlaces) {
  // 70000 is above the u16 limit of 65535, so the second element fails inside an otherwise good
  // array.
  const auto value = read_json<std::vector<std::uint16_t>>(nlohmann::json::parse("[1, 70000]"));
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message, "invalid value: integer `70000`, expected u16");
  EXPECT_FALSE(value.error().position.has_value());
  EXPECT_EQ(value.error().kind, Error::Kind::Data);
  // nlohmann keeps small non-negative numbers as signed; serde calls them unsigned.
  EXPECT_EQ(*read_json<std::uint8_t>(nlohmann::json(std::int64_t{7})), 7);
  // read_json also takes ordered_json, and 2.0 keeps its fraction in the message so that it does
  // not look like an integer.
  EXPECT_EQ(read_json<std::string>(nlohmann::ordered_json(2.0)).error().message,
            "invalid type: floating point `2.0`, expected a string");

  nlohmann::json deep = nlohmann::json::array();
  // Each pass wraps the previous value in one more array, giving 201 levels with the innermost.
  // Depth is thus limited for parsed values too, even when the target is free-form JSON.
  for (int i = 0; i < 200; ++i) deep = nlohmann::json::array({deep});
  EXPECT_EQ(read_json<nlohmann::json>(deep).error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace dravik::core::json
