/*
 * Pins the exact bytes the JSON writers produce. A small document with mixed nesting goes through
 * the pretty, compact and sorted forms, and later tests cover scalars, string escapes, broken
 * UTF-8 and number formatting. Comparisons are on whole strings, so any change in spacing, key
 * order or escaping shows up.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>

#include "core/json/writer.hpp"

namespace dravik::core::json {
namespace {

using nlohmann::ordered_json;

// "b" comes before "a" so that insertion order and sorted order differ. The empty object and array
// are there for the pretty form, which must not break them over lines.
ordered_json sample() {
  ordered_json value = ordered_json::object();
  value["b"] = 1;
  // The inner braces hold a key and value pair, which nlohmann turns into an object, {"c":null}.
  value["a"] = ordered_json::array({1, 2, ordered_json{{"c", nullptr}}});
  value["e"] = ordered_json::object();
  value["f"] = ordered_json::array();
  return value;
}

TEST(JsonWriter, PrettyIndentsByTwoAndKeepsOrder) {
  EXPECT_EQ(to_pretty(sample()),
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2,\n"
            "    {\n"
            "      \"c\": null\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"f\": []\n"
            "}");
}

TEST(JsonWriter, CompactAndSorted) {
  EXPECT_EQ(to_compact(sample()), R"({"b":1,"a":[1,2,{"c":null}],"e":{},"f":[]})");
  EXPECT_EQ(to_sorted_compact(sample()), R"({"a":[1,2,{"c":null}],"b":1,"e":{},"f":[]})");

  ordered_json keys = ordered_json::object();
  // Keys sort by bytes: the empty key first, then "B" (0x42) before "a" (0x61), a prefix before
  // its longer key, and "\xC3\xA9" last. The arrays hold 3, 1, 2 to show that elements are not
  // sorted.
  for (const char* key : {"b", "\xC3\xA9", "a1", "B", "a", ""}) keys[key] = ordered_json::array({3, 1, 2});
  // Replaces the array under "a" with an object whose keys are out of order, to check that sorting
  // reaches nested objects.
  keys["a"] = ordered_json{{"z", 1}, {"y", 2}};
  EXPECT_EQ(to_sorted_compact(keys),
            "{\"\":[3,1,2],\"B\":[3,1,2],\"a\":{\"y\":2,\"z\":1},\"a1\":[3,1,2],\"b\":[3,1,2],"
            "\"\xC3\xA9\":[3,1,2]}");
  EXPECT_EQ(to_sorted_compact(nlohmann::json::parse(R"({"b":{"d":1,"c":2},"a":0})")),
            R"({"a":0,"b":{"c":2,"d":1}})");
}

TEST(JsonWriter, EmptyAndScalarDocuments) {
  EXPECT_EQ(to_pretty(ordered_json::object()), "{}");
  EXPECT_EQ(to_pretty(ordered_json::array()), "[]");
  // A default-constructed value is null, not an empty object.
  EXPECT_EQ(to_compact(ordered_json()), "null");
  EXPECT_EQ(to_compact(ordered_json("x")), R"("x")");
  EXPECT_EQ(to_pretty(nlohmann::json(true)), "true");
}

TEST(JsonWriter, EscapesOnlyWhatSerdeJsonEscapes) {
  const std::string text = "\"\\/\b\f\n\r\t\x01\x1f\x7f \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
  EXPECT_EQ(to_compact(ordered_json(text)),
            "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"");
  // The explicit length is needed, because a plain C string would end at the zero byte. Keys are
  // escaped like values.
  EXPECT_EQ(to_compact(ordered_json{{"k\n", std::string("\0", 1)}}), R"({"k\n":"\u0000"})");
}

TEST(JsonWriter, ReplacesInvalidUtf8InsteadOfThrowing) {
  // The literal is split because "b" is a hex digit and would otherwise join the \xFF escape.
  EXPECT_EQ(to_compact(ordered_json("a\xFF" "b")), "\"a\xEF\xBF\xBD" "b\"");
  // A cut-off sequence gives one U+FFFD, even when two of its bytes are present, and keys are
  // repaired as well.
  EXPECT_EQ(to_sorted_compact(ordered_json{{"\xC3", "\xE2\x82"}}), "{\"\xEF\xBF\xBD\":\"\xEF\xBF\xBD\"}");
}

TEST(JsonWriter, NumbersAreExact) {
  ordered_json numbers = ordered_json::array();
  numbers.push_back(std::numeric_limits<std::uint64_t>::max());
  numbers.push_back(std::numeric_limits<std::int64_t>::min());
  numbers.push_back(-1);
  numbers.push_back(0);
  numbers.push_back(20.0);
  numbers.push_back(0.5);
  numbers.push_back(-0.0);
  numbers.push_back(1e16);
  numbers.push_back(1.5e-7);
  // JSON has no form for NaN or infinity, so both are written as null.
  numbers.push_back(std::numeric_limits<double>::quiet_NaN());
  numbers.push_back(std::numeric_limits<double>::infinity());
  EXPECT_EQ(to_compact(numbers),
            "[18446744073709551615,-9223372036854775808,-1,0,20.0,0.5,-0.0,1e16,1.5e-7,null,null]");
}

}  // namespace
}  // namespace dravik::core::json
