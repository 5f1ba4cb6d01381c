/*
 * Tests the JSON parser in its two forms: parse, which builds a whole tree, and parse_streamed,
 * which hands each element of a top-level array to a visitor and keeps none. One table of broken
 * texts runs through both, so that they must agree on message and place. The forms report syntax
 * errors differently: parse fails, while a streamed read returns a document that carries the
 * error. Its failures are kept for limits and for errors from the visitor. Other tests cover
 * nesting depth, duplicate keys and the byte range of each value.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "core/json/nlohmann_bridge.hpp"
#include "core/json/parser.hpp"
#include "core/json/strict_reader.hpp"

namespace dravik::core::json {
namespace {

using namespace std::string_literals;

// The text is a std::string because some cases contain NUL bytes; the s suffix on their literals
// keeps what follows the first one.
struct SyntaxCase {
  std::string text;
  std::string message;  // serde_json's, place included
};

// Each message and place is what serde_json::from_slice reports.
const SyntaxCase kSyntaxCases[] = {
    {"", "EOF while parsing a value at line 1 column 0"},
    {"   ", "EOF while parsing a value at line 1 column 3"},
    {"x", "expected value at line 1 column 1"},
    {"\xFF", "expected value at line 1 column 1"},
    {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    {"\xEF{}", "expected value at line 1 column 1"},
    {"{", "EOF while parsing an object at line 1 column 1"},
    {"[", "EOF while parsing a list at line 1 column 1"},
    {"[1", "EOF while parsing a list at line 1 column 2"},
    {"[1,", "EOF while parsing a value at line 1 column 3"},
    {"[1,\n", "EOF while parsing a value at line 2 column 0"},
    {"[1,]", "trailing comma at line 1 column 4"},
    {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"[1}", "expected `,` or `]` at line 1 column 3"},
    {"[,1]", "expected value at line 1 column 2"},
    {R"({"a" 1})", "expected `:` at line 1 column 6"},
    {R"({"a" 123})", "expected `:` at line 1 column 6"},
    {R"({"a")", "EOF while parsing an object at line 1 column 4"},
    {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
    {R"({"a":})", "expected value at line 1 column 6"},
    {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
    {R"({"a":1])", "expected `,` or `}` at line 1 column 7"},
    {R"({1:2})", "key must be a string at line 1 column 2"},
    {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
    {R"({"a":1,})", "trailing comma at line 1 column 8"},
    {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
    {R"({"a":1} x)", "trailing characters at line 1 column 9"},
    {"1 2", "trailing characters at line 1 column 3"},
    {"[1]\n]", "trailing characters at line 2 column 1"},
    {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
    // Literals
    {"tru", "EOF while parsing a value at line 1 column 3"},
    {"trux", "expected ident at line 1 column 4"},
    {R"({"a" : nul })", "expected ident at line 1 column 11"},
    {"[true false]", "expected `,` or `]` at line 1 column 7"},
    // Numbers
    {"01", "invalid number at line 1 column 2"},
    {"[-01]", "invalid number at line 1 column 4"},
    {"-", "EOF while parsing a value at line 1 column 1"},
    {"-x", "invalid number at line 1 column 2"},
    {"[-]", "invalid number at line 1 column 3"},
    {"1.", "EOF while parsing a value at line 1 column 2"},
    {"1.x", "invalid number at line 1 column 3"},
    {"[1.]", "invalid number at line 1 column 4"},
    {"1e", "EOF while parsing a value at line 1 column 2"},
    {"1e+", "EOF while parsing a value at line 1 column 3"},
    {"1ex", "invalid number at line 1 column 3"},
    {"1e400", "number out of range at line 1 column 5"},
    {"[0.5e309]", "number out of range at line 1 column 8"},
    {"-1" + std::string(400, '0'), "number out of range at line 1 column 402"},
    {"1e99999999999", "number out of range at line 1 column 12"},
    {"1x", "trailing characters at line 1 column 2"},
    // Strings
    {R"("abc)", "EOF while parsing a string at line 1 column 4"},
    {R"(")", "EOF while parsing a string at line 1 column 1"},
    {R"("\)", "EOF while parsing a string at line 1 column 2"},
    {R"("a\x")", "invalid escape at line 1 column 4"},
    {R"("\u12G4")", "invalid escape at line 1 column 7"},
    {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
    {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"\"a\0b\""s, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
    {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
    {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
    {R"("\uD800\)", "EOF while parsing a string at line 1 column 8"},
    {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
    {"\"a\xFF" "b\"", "invalid unicode code point at line 1 column 5"},
    {"[\"\xC3\"]", "invalid unicode code point at line 1 column 4"},
    {"{\"\xED\xA0\x80\":1}", "invalid unicode code point at line 1 column 6"},
    {"\"\xFF\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {R"({"a\q":1})", "invalid escape at line 1 column 5"},
    // NUL bytes are not the end of the text
    {"{}\0"s, "trailing characters at line 1 column 3"},
    {"[1,\0]"s, "expected value at line 1 column 4"},
    {"\0"s, "expected value at line 1 column 1"},
};

TEST(JsonSyntaxErrors, MessagesAndPlacesMatchSerdeJson) {
  for (const auto& [text, message] : kSyntaxCases) {
    const auto parsed = parse(text);
    ASSERT_FALSE(parsed.has_value()) << "accepted: " << text;
    // Columns count bytes, and 0 means that nothing has been read on that line, as after the
    // newline in "[1,\n". Broken UTF-8 is reported at the closing quote, column 5 for a, 0xFF, b
    // in quotes, but a control character at once. That is why 0xFF followed by 0x01 gives the
    // control character error at column 3.
    EXPECT_EQ(parsed.error().message, message) << "text: " << text;
    EXPECT_EQ(parsed.error().kind, Error::Kind::Syntax) << "text: " << text;
    EXPECT_TRUE(parsed.error().position.has_value()) << "text: " << text;
  }
}

TEST(JsonSyntaxErrors, AcceptsWhatSerdeJsonAccepts) {
  // These sit close to refused texts. 1e-400 is too small for a double but passes, unlike 1e400;
  // 18446744073709551616 is 2^64, one more than a 64-bit unsigned integer holds; and 0x7F is not
  // among the control characters that are refused.
  const std::string_view accepted[] = {
      "0", "-0", "1e-400", "0e99999999999", " {\"a\" : [ 1 , -2.5e+3 , true , null ] }\n",
      R"("\u00e9\uD83D\uDE00\/\b\f\n\r\t")", "\"\x7f\xC3\xA9\xF0\x9F\x98\x80\"",
      R"({"a":1,"a":2})", "18446744073709551616",
  };
  for (std::string_view text : accepted) {
    const auto parsed = parse(text);
    // GoogleTest evaluates the streamed part when the check fails, so error() is not called on a
    // successful parse.
    EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error().message;
  }
}

TEST(JsonSyntaxErrors, NestingStopsAtTheHundredTwentyEighthLevel) {
  const std::string deepest_allowed = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(deepest_allowed).has_value());

  const auto arrays = parse(std::string(128, '[') + std::string(128, ']'));
  ASSERT_FALSE(arrays.has_value());
  EXPECT_EQ(arrays.error().message, "recursion limit exceeded at line 1 column 128");

  std::string objects;
  // Each step is five bytes long and opens one object, so the 128th brace is at 127 × 5 + 1 = 636.
  // The objects are never closed, but the limit is met before the end of the text.
  for (int i = 0; i < 200; ++i) objects += R"({"a":)";
  const auto nested_objects = parse(objects);
  ASSERT_FALSE(nested_objects.has_value());
  EXPECT_EQ(nested_objects.error().message, "recursion limit exceeded at line 1 column 636");
}

TEST(JsonSyntaxErrors, HugeNestingIsRefusedWithoutExhaustingTheStack) {
  // The error must come at the 128th bracket, however many follow. A parser that recursed once for
  // every bracket would run out of stack here.
  const auto parsed = parse(std::string(1'000'000, '['));
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message, "recursion limit exceeded at line 1 column 128");
}

// The parser itself accepts a repeated key and keeps both members. Refusing duplicates is left to
// ObjectReader, which relies on seeing them.
TEST(JsonSyntaxErrors, TreeKeepsDuplicatesInDocumentOrder) {
  const auto parsed = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(parsed.has_value());
  const auto members = parsed->root().members();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].key, "b");
  EXPECT_EQ(*members[2].value.get<std::uint64_t>(), 3u);
}

TEST(JsonSyntaxErrors, ValuesKnowTheirBytes) {
  const std::string text = R"( {"n": 12, "s": "x\"y", "a": [1.5, -3], "t": true} )";
  const auto parsed = parse(text);
  ASSERT_TRUE(parsed.has_value());
  const Node& root = parsed->root();
  // Offsets form a half-open range: begin_offset is the first byte of the value and end_offset the
  // one after its last. Strings therefore come back raw, with quotes and escapes, and the root
  // without the spaces around it.
  auto bytes = [&](const Node& node) {
    return text.substr(node.begin_offset(), node.end_offset() - node.begin_offset());
  };
  EXPECT_EQ(bytes(root), R"({"n": 12, "s": "x\"y", "a": [1.5, -3], "t": true})");
  EXPECT_EQ(bytes(*root.find("n")), "12");
  EXPECT_EQ(bytes(*root.find("s")), R"("x\"y")");
  EXPECT_EQ(bytes(*root.find("a")), "[1.5, -3]");
  EXPECT_EQ(bytes(root.find("a")->items()[0]), "1.5");
  EXPECT_EQ(bytes(root.find("a")->items()[1]), "-3");
  EXPECT_EQ(bytes(*root.find("t")), "true");
  // key_end is the offset just past the key's closing quote, before the colon: 14 for "s" in this
  // text.
  EXPECT_EQ(text.substr(0, root.members()[1].key_end), R"( {"n": 12, "s")");
}

// parse_streamed with limits no text of these tests reaches.
constexpr StreamLimits kRoomy{1000, 1000};

// The elements a streamed read handed over, as values; a cut-short one as null.
struct Streamed {
  Result<Document> document;
  std::vector<nlohmann::json> items;
};

Streamed stream(std::string text, StreamLimits limits = kRoomy) {
  std::vector<nlohmann::json> items;
  auto document = parse_streamed(std::move(text), limits, [&items](const Node& item) {
    // An element cut short by a syntax error is still handed over, but is not intact and has no
    // full value to convert. Pushing null keeps its place in the list.
    items.push_back(item.intact() ? to_nlohmann(item).value() : nlohmann::json());
    return Status{};
  });
  return Streamed{std::move(document), std::move(items)};
}

TEST(JsonStreamedParse, FindsTheSameSyntaxErrorsInTheSamePlaces) {
  for (const auto& [text, message] : kSyntaxCases) {
    const auto streamed = stream(text);
    // A syntax error does not make the result fail; it has to be asked for with syntax_error().
    // Code that checks has_value() alone would take broken text for complete.
    ASSERT_TRUE(streamed.document.has_value()) << "text: " << text;
    ASSERT_TRUE(streamed.document->syntax_error().has_value()) << "accepted: " << text;
    EXPECT_EQ(streamed.document->syntax_error()->message, message) << "text: " << text;
  }
}

TEST(JsonStreamedParse, HandsOverEachElementOnceAndKeepsNone) {
  const auto array = stream(R"( [1, "a", {"b": [2, {"c": null}]}, [], -0.5] )");
  ASSERT_TRUE(array.document.has_value());
  EXPECT_FALSE(array.document->syntax_error().has_value());
  EXPECT_EQ(nlohmann::json(array.items), nlohmann::json::parse(R"([1, "a", {"b": [2, {"c": null}]}, [], -0.5])"));
  // The root still tells which kind of value the text held, though its elements have been dropped.
  EXPECT_EQ(array.document->root().type(), Node::Type::Array);
  EXPECT_TRUE(array.document->root().items().empty());

  // Members of a top-level object are read for their syntax and dropped.
  const auto object = stream(R"({"a": [1, 2], "b": {"c": 3}})");
  ASSERT_TRUE(object.document.has_value());
  EXPECT_TRUE(object.items.empty());
  EXPECT_EQ(object.document->root().type(), Node::Type::Object);
  EXPECT_TRUE(object.document->root().members().empty());
  EXPECT_EQ(stream(R"({"a": [1, 2] "b": 3})").document->syntax_error()->message,
            "expected `,` or `}` at line 1 column 14");

  const auto scalar = stream(R"("text")");
  ASSERT_TRUE(scalar.document.has_value());
  // A lone value at the top is not an element, so the visitor is not called and the value stays in
  // the root.
  EXPECT_TRUE(scalar.items.empty());
  EXPECT_EQ(*scalar.document->root().get<std::string>(), "text");
}

TEST(JsonStreamedParse, StopsPastItsLimitsBeforeBuildingMore) {
  // The third element breaks the limit of two before the x is reached, so the failure is about the
  // count, not the syntax. The first two have already been handed over by then.
  const auto many = stream("[[], [], [], x", StreamLimits{2, 100});
  ASSERT_FALSE(many.document.has_value());
  EXPECT_EQ(many.document.error().message, "it holds more than 2 entries");
  EXPECT_EQ(many.document.error().kind, Error::Kind::Data);
  EXPECT_EQ(many.items.size(), 2u);
  EXPECT_FALSE(stream(R"({"a": 1, "b": 2, "c": 3})", StreamLimits{2, 100}).document.has_value());

  // A child of exactly the limit passes; one byte more stops the read
  // inside it, however much of it follows.
  EXPECT_TRUE(stream(R"([[1,2], "abcd"])", StreamLimits{10, 6}).document.has_value());
  // Builds an element of over 300,000 bytes, far past the limit of 64. The read must stop inside
  // it instead of gathering it first.
  std::string deep = "[1, [";
  for (int i = 0; i < 100'000; ++i) deep += "[],";
  deep += "[]]]";
  const auto long_child = stream(deep, StreamLimits{10, 64});
  ASSERT_FALSE(long_child.document.has_value());
  EXPECT_EQ(long_child.document.error().message, "an entry is longer than 64 bytes");
  // The element that was too long is not handed over, not even as a cut-short one, so the 1 before
  // it is all that arrives.
  EXPECT_EQ(long_child.items, std::vector<nlohmann::json>{1});
  // Quotes count as bytes: "abcd" makes exactly 6 and passed above, while "abcdefg" makes 9.
  EXPECT_EQ(stream(R"(["abcdefg"])", StreamLimits{10, 6}).document.error().message,
            "an entry is longer than 6 bytes");
  // A member's key counts towards the limit as well; the value here is a single byte.
  EXPECT_EQ(stream(R"({"abcdefg": 1})", StreamLimits{10, 6}).document.error().message,
            "an entry is longer than 6 bytes");
}

TEST(JsonStreamedParse, TheVisitorsErrorEndsTheRead) {
  std::size_t seen = 0;
  const auto read = parse_streamed("[1, 2, 3, x", kRoomy, [&seen](const Node&) -> Status {
    // Failing on the second call ends the read at once: seen stays at 2, and the x further on
    // never becomes a syntax error.
    if (++seen == 2) return std::unexpected(Error::data("second"));
    return {};
  });
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "second");
  EXPECT_EQ(seen, 2u);
}

// A reader of elements meets errors where a reader of the whole tree would:
// a shape error in an element the syntax error cut short wins when it comes
// first in the text, and the other way round.
TEST(JsonStreamedParse, ReadsElementsWithTheWholeTreesMessages) {
  // The texts mix shape and syntax errors in both orders. In the second, "x" is the wrong type
  // before the text breaks off, so the type error must win; in the third, the stray x is met
  // first. 300 does not fit a uint8_t, and the object and the string have the wrong type at the
  // top.
  const std::string_view texts[] = {
      "[[1, 2], [3]]", "[[1, \"x\", 3", "[[1, 2 x", "[[1], [300]]", "[[1], 2]", "[[1]] x", "{\"a\": [1]}",
      "\"x\"", "", "[", "[[1],", "[[1], ]", "[[1, 2,]]",
  };
  const auto read_one = [](const Node& node) -> Result<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> value;
    // The status is wrapped again because a Status and a Result of a vector are different types;
    // the error itself is passed on as it is.
    if (auto status = read(node, value); !status) return std::unexpected(status.error());
    return value;
  };
  for (const auto text : texts) {
    const auto whole = read_text<std::vector<std::vector<std::uint8_t>>>(text);
    const auto streamed = read_text_streamed<std::vector<std::uint8_t>>(std::string(text), kRoomy, read_one);
    // ASSERT makes sure both reads ended the same way, so the branches below can use the value or
    // the error of either.
    ASSERT_EQ(streamed.has_value(), whole.has_value()) << text;
    if (whole) {
      EXPECT_EQ(*streamed, *whole) << text;
    } else {
      EXPECT_EQ(streamed.error().message, whole.error().message) << text;
    }
  }
}

}  // namespace
}  // namespace dravik::core::json
