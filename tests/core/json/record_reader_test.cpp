/*
 * Exercises ObjectReader, which fills a C++ record from a JSON object, or from an array where the
 * record allows it. Each read_ function declares its fields in turn and ends with finish(), which
 * gives back the record or the error; read_text runs such a function over text and read_json over
 * an already parsed value. The order of the declarations matters: it sets the order of names in
 * messages and the positions in array form. Much of the file compares whole messages, including
 * line and column, with those of serde.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/strict_reader.hpp"

namespace dravik::core::json {
namespace {

enum class Loader { Native, Docker };
// Pairs JSON names with enum values. The same table serves a single field, a list of values and a
// bare read_text, and its order is the order of names in "expected `native` or `docker`".
constexpr auto kLoaders = variants<Loader>({{"native", Loader::Native}, {"docker", Loader::Docker}});

struct Java {
  std::string path;
  std::uint16_t memory = 1024;
};

// The initial values are what a defaulted field keeps when its member is absent. The subdomain
// starts as "preset" so that a test can see an absent optional field being cleared rather than
// left alone.
struct Instance {
  std::string id;
  std::uint16_t port = 0;
  std::optional<std::string> subdomain = "preset";
  bool auto_start = true;
  Loader loader = Loader::Native;
  Java java;
  std::vector<Loader> loaders;
  // The ordered type keeps members as they were sent, so z stays in front of a when dumped.
  nlohmann::ordered_json extra;
};

Result<Java> read_java(const Node& node) {
  Java java;
  // With Refuse, a member that was not declared is an error that lists the declared names, here
  // `path` or `memory`.
  ObjectReader r{"Java", node, Unknown::Refuse};
  r.required("path", java.path);
  r.defaulted("memory", java.memory);
  // None of the calls above is checked on its own. An error met by any of them comes out here, in
  // place of the record.
  return r.finish(java);
}

Result<Instance> read_instance(const Node& node) {
  Instance instance;
  // Without a third argument, unknown members are skipped, although their values must still be
  // valid JSON.
  ObjectReader r{"Instance", node};
  r.required("id", instance.id);
  r.required("port", instance.port);
  r.optional("subdomain", instance.subdomain);
  r.defaulted("autoStart", instance.auto_start);
  r.defaulted("loader", instance.loader, kLoaders);
  // A nested record is read by passing its own reader function. Errors inside it keep their place
  // in the whole text.
  r.defaulted("java", instance.java, read_java);
  r.defaulted("loaders", instance.loaders, kLoaders);
  r.defaulted("extra", instance.extra);
  return r.finish(instance);
}

// Turns success into "ok", so that accepted and refused texts fit in one table of expected
// strings.
std::string instance_error(std::string_view text) {
  const auto instance = read_text(text, read_instance);
  return instance ? "ok" : instance.error().message;
}

TEST(JsonRecordReader, ReadsEveryKindOfField) {
  const auto instance = read_text(R"({
    "id": "survival", "port": 25565, "subdomain": "play", "autoStart": false,
    "loader": "docker", "java": {"path": "/usr/bin/java", "memory": 2048},
    "loaders": ["native", "docker"], "extra": {"z": 1, "a": [null]}
  })", read_instance);
  ASSERT_TRUE(instance.has_value()) << instance.error().message;
  EXPECT_EQ(instance->id, "survival");
  EXPECT_EQ(instance->port, 25565);
  EXPECT_EQ(instance->subdomain, "play");
  EXPECT_FALSE(instance->auto_start);
  EXPECT_EQ(instance->loader, Loader::Docker);
  EXPECT_EQ(instance->java.path, "/usr/bin/java");
  EXPECT_EQ(instance->java.memory, 2048);
  EXPECT_EQ(instance->loaders, (std::vector<Loader>{Loader::Native, Loader::Docker}));
  EXPECT_EQ(instance->extra.dump(), R"({"z":1,"a":[null]})");
}

TEST(JsonRecordReader, AbsentNullAndDefaults) {
  const auto minimal = read_text(R"({"id":"a","port":1})", read_instance);
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->subdomain, std::nullopt);  // absent optional: empty, whatever was preset
  EXPECT_TRUE(minimal->auto_start);             // absent default: keeps the preset value
  EXPECT_EQ(minimal->java.memory, 1024);

  const auto null_optional = read_text(R"({"id":"a","port":1,"subdomain":null})", read_instance);
  ASSERT_TRUE(null_optional.has_value());
  EXPECT_EQ(null_optional->subdomain, std::nullopt);

  // null is not absent for a field with a default.
  EXPECT_EQ(instance_error(R"({"id":"a","port":1,"autoStart":null})"),
            "invalid type: null, expected a boolean at line 1 column 35");
}

TEST(JsonRecordReader, MessagesAndPlacesMatchSerde) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"port": 1})", "missing field `id` at line 1 column 11"},
      {"{\n}", "missing field `id` at line 2 column 1"},
      {R"({"id":"a","port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 22"},
      {R"({"id":"a","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 19"},
      {R"({"id":"a","port":8080.0})", "invalid type: floating point `8080.0`, expected u16 at line 1 column 23"},
      {R"({"id":"a","port":1e3})", "invalid type: floating point `1000.0`, expected u16 at line 1 column 20"},
      {R"({"id":5,"port":1})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":"a","port":[1]})", "invalid type: sequence, expected u16 at line 1 column 17"},
      {R"({"id":"a","port":1,"id":"b"})", "duplicate field `id` at line 1 column 23"},
      {R"({"id":"a","port":1,"id" : "b"})", "duplicate field `id` at line 1 column 24"},
      {R"({"id":"a","port":1,"loader":"fabric"})",
       "unknown variant `fabric`, expected `native` or `docker` at line 1 column 37"},
      {R"({"id":"a","port":1,"loader":"fabric","autoStart":true})",
       "unknown variant `fabric`, expected `native` or `docker` at line 1 column 36"},
      {R"({"id":"a","port":1,"loaders":["native", "x", "docker"]})",
       "unknown variant `x`, expected `native` or `docker` at line 1 column 45"},
      {R"({"id":"a","port":1,"loader":{"x":null}})",
       "unknown variant `x`, expected `native` or `docker` at line 1 column 32"},
      {R"({"id":"a","port":1,"loader":{"docker":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 39"},
      {R"({"id":"a","port":1,"java":{"path":7}})", "invalid type: integer `7`, expected a string at line 1 column 35"},
      {R"({"id":"a","port":1,"java":{"memory":1}})", "missing field `path` at line 1 column 38"},
      {R"({"id":"a","port":1,"java":{"path":"p","x":1}})",
       "unknown field `x`, expected `path` or `memory` at line 1 column 41"},
      {R"({"id":"a","port":1,"java":"big"})",
       "invalid type: string \"big\", expected struct Java at line 1 column 31"},
      {R"({"id":"a","port":1,"java":[]})", "invalid type: sequence, expected struct Java at line 1 column 26"},
      {R"( ["a", 1])", "invalid type: sequence, expected struct Instance at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct Instance at line 1 column 3"},
      // The first problem in document order wins.
      {R"({"port":"x","id":5})", "invalid type: string \"x\", expected u16 at line 1 column 11"},
      {R"({"id":5, "port": })", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":"a"})", "missing field `port` at line 1 column 10"},
      {R"({"id":"a")", "EOF while parsing an object at line 1 column 9"},
      {R"({"id":"a","port":1,"java":{"path":"p")", "EOF while parsing an object at line 1 column 37"},
      {R"({"id":"a","port":1} x)", "trailing characters at line 1 column 21"},
      // Unknown members are skipped, duplicates and all, but must still parse.
      {R"({"id":"a","port":1,"zz":[1,{"q":2}],"zz":2})", "ok"},
      {R"({"id":"a","port":1,"zz":[1,{"q":2})", "EOF while parsing a list at line 1 column 34"},
  };
  // Columns count bytes from 1. A wrong scalar is placed at its last byte: 70000 fills columns 18
  // to 22, so the error is at 22. A wrong array is placed just before its bracket, and a duplicate
  // key just before its colon. An unknown variant ending at 36 is reported there when a comma
  // follows, but at the closing brace, 37, when it is the last member. In the list, "x" ends at 43
  // and the place is 45, past the comma and space.
  for (const auto& [text, message] : cases) EXPECT_EQ(instance_error(text), message) << text;
}

TEST(JsonRecordReader, ErrorKindsSeparateSyntaxFromShape) {
  EXPECT_EQ(read_text(R"({"id":"a"})", read_instance).error().kind, Error::Kind::Data);
  // The port is missing here too, but the trailing comma is met before the object can end, so the
  // kind is Syntax.
  EXPECT_EQ(read_text(R"({"id":"a",})", read_instance).error().kind, Error::Kind::Syntax);
  // An enum given JSON that names no variant is of the wrong shape (serde_json
  // calls it a syntax error, which would refuse valid JSON as not JSON).
  const auto enum_number = read_text(R"({"id":"a","port":1,"loader":5})", read_instance);
  EXPECT_EQ(enum_number.error().message, "invalid type: integer `5`, expected `native` or `docker` at line 1 column 29");
  EXPECT_EQ(enum_number.error().kind, Error::Kind::Data);
  // An enum accepts a name, or an object with a single name as its key. Null, an empty object, an
  // array and an object with two names are valid JSON and must therefore be Data errors.
  for (const char* text : {R"({"id":"a","port":1,"loader":null})", R"({"id":"a","port":1,"loader":{}})",
                           R"({"id":"a","port":1,"loader":["native"]})",
                           R"({"id":"a","port":1,"loader":{"native":null,"docker":null}})"}) {
    EXPECT_EQ(read_text(text, read_instance).error().kind, Error::Kind::Data) << text;
  }
  // Text broken further on stays a syntax error.
  const auto broken = read_text(R"({"id":"a","port":1,"loader":null,})", read_instance);
  // The null comes first in the text, yet the later trailing comma decides the kind.
  EXPECT_EQ(broken.error().kind, Error::Kind::Syntax) << broken.error().message;
}

struct Strict {
  int a = 0;
  int b = 0;
  int c = 0;
};

// Declares the first count fields and no others, so one reader can produce each form of the
// expected list, from no names to three.
Result<Strict> read_fields(const Node& node, int count) {
  Strict strict;
  ObjectReader r{"Strict", node, Unknown::Refuse};
  if (count > 0) r.required("a", strict.a);
  if (count > 1) r.required("b", strict.b);
  if (count > 2) r.required("c", strict.c);
  return r.finish(strict);
}

TEST(JsonRecordReader, UnknownFieldsListWhatIsExpected) {
  const std::string expected[] = {
      "unknown field `x`, there are no fields at line 1 column 4",
      "unknown field `x`, expected `a` at line 1 column 4",
      "unknown field `x`, expected `a` or `b` at line 1 column 4",
      "unknown field `x`, expected one of `a`, `b`, `c` at line 1 column 4",
  };
  // The count is also the index into expected: 2 declares a and b, which gives "expected `a` or
  // `b`".
  for (int count = 0; count <= 3; ++count) {
    const auto strict = read_text(R"({"x": tru)", [&](const Node& node) { return read_fields(node, count); });
    EXPECT_EQ(strict.error().message, expected[count]);  // the key is refused before its broken value
  }
}

struct Pair {
  std::uint8_t first = 0;
  std::optional<std::string> second;
  bool third = true;
};

Result<Pair> read_pair(const Node& node) {
  Pair pair;
  // ObjectOrArray lets the record arrive as a plain list, whose elements are matched to the
  // declarations below by position.
  ObjectReader r{"Pair", node, Unknown::Skip, Form::ObjectOrArray};
  r.required("first", pair.first);
  r.optional("second", pair.second);
  r.defaulted("third", pair.third);
  return r.finish(pair);
}

TEST(JsonRecordReader, ArrayFormTakesFieldsInDeclarationOrder) {
  const auto full = read_text(R"([7, "x", false])", read_pair);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->first, 7);
  EXPECT_EQ(full->second, "x");
  EXPECT_FALSE(full->third);

  // The list ends before third, which has a default and so may be left out.
  const auto defaulted = read_text(R"([7, null])", read_pair);
  ASSERT_TRUE(defaulted.has_value());
  EXPECT_EQ(defaulted->second, std::nullopt);
  EXPECT_TRUE(defaulted->third);

  // An optional field must still have its place in an array, as null if need be: [7] fails with
  // length 1 although [7, null] is accepted. The "3 elements" in the message include the defaulted
  // field. With a fourth element the length error needs the closing bracket; without it, the
  // syntax error is reported instead.
  const std::pair<std::string, std::string> errors[] = {
      {"[]", "invalid length 0, expected struct Pair with 3 elements at line 1 column 2"},
      {"[7]", "invalid length 1, expected struct Pair with 3 elements at line 1 column 3"},
      {R"([7, "x", true, 4])", "invalid length 4, expected fewer elements in array at line 1 column 17"},
      {R"(["7"])", "invalid type: string \"7\", expected u8 at line 1 column 4"},
      {"[7, ", "EOF while parsing a value at line 1 column 4"},
      {R"([7, "x", true, 4)", "EOF while parsing a list at line 1 column 16"},
  };
  for (const auto& [text, message] : errors) {
    EXPECT_EQ(read_text(text, read_pair).error().message, message) << text;
  }
}

Result<Pair> read_one_field(const Node& node) {
  Pair pair;
  // The name given here, not the C++ type, appears in messages as "struct One". A single
  // declaration makes the expected count 1.
  ObjectReader r{"One", node, Unknown::Skip, Form::ObjectOrArray};
  r.required("first", pair.first);
  return r.finish(pair);
}

TEST(JsonRecordReader, ArrayFormCountsOneElementInTheSingular) {
  EXPECT_EQ(read_text("[]", read_one_field).error().message,
            "invalid length 0, expected struct One with 1 element at line 1 column 2");
}

TEST(JsonRecordReader, CustomFieldErrorsArePlacedLikeSerdes) {
  const auto read_even = [](const Node& node) -> Result<int> {
    int value = 0;
    ObjectReader r{"Even", node};
    // A custom field hands the raw node to a function, which can read it in the usual way and then
    // add a rule of its own.
    r.custom("n", [&](const Node& v) -> Status {
      // Returning the status unchanged keeps the type error's own place, which is column 9, the
      // end of "3", in the last text case.
      if (auto status = read(v, value); !status) return status;
      // This error carries no place. The reader adds one after skipping spaces: the byte before
      // the comma, column 8 in the first failing text, or the closing brace, column 9 in the
      // second.
      if (value % 2 != 0) return std::unexpected(Error::data("n must be even"));
      return {};
    });
    return r.finish(value);
  };
  EXPECT_EQ(*read_text(R"({"n": 4})", read_even), 4);
  EXPECT_EQ(read_text(R"({"n": 3 , "m": 1})", read_even).error().message, "n must be even at line 1 column 8");
  EXPECT_EQ(read_text(R"({"n": 3 })", read_even).error().message, "n must be even at line 1 column 9");
  EXPECT_EQ(read_text(R"({"n": "3"})", read_even).error().message,
            "invalid type: string \"3\", expected i32 at line 1 column 9");
  // A record's own check after finish() has no place at the top, as in serde.
  const auto validated = read_text(R"({"n": 2})", [&](const Node& node) -> Result<int> {
    auto value = read_even(node);
    // Testing value first lets an error from read_even pass through untouched, and avoids
    // dereferencing an empty result.
    if (value && *value < 10) return std::unexpected(Error::data("n is too small"));
    return value;
  });
  EXPECT_EQ(validated.error().message, "n is too small");
}

TEST(JsonRecordReader, ReadsParsedNlohmannValuesWithoutPlaces) {
  // A parsed value no longer knows its bytes, so the same messages appear without "at line ...
  // column ...".
  const auto instance = read_json(nlohmann::json::parse(R"({"id":"a","port":1,"java":{"path":1}})"), read_instance);
  ASSERT_FALSE(instance.has_value());
  EXPECT_EQ(instance.error().message, "invalid type: integer `1`, expected a string");
  const auto missing = read_json(nlohmann::ordered_json::object(), read_instance);
  EXPECT_EQ(missing.error().message, "missing field `id`");
  // nlohmann makes an object from a list of pairs whose first parts are strings. The port comes
  // before the id here, which shows that object members may arrive in any order.
  const auto good = read_json(nlohmann::ordered_json{{"port", 2}, {"id", "x"}, {"loader", "docker"}}, read_instance);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->loader, Loader::Docker);
}

// A record whose fields may be sent under several names.
struct Aliased {
  std::int32_t radius = 384;
  std::optional<std::vector<std::string>> mods;
  std::optional<std::string> title;
};

// The first name in each list stands for the field in duplicate errors. An absent radius keeps its
// preset and an absent optional stays empty.
Result<Aliased> read_aliased(const Node& node) {
  Aliased record;
  ObjectReader r{"Aliased", node};
  // The number is stored as sent, whichever name carried it: radius_chunks with 24 gives a radius
  // of 24, with no conversion.
  r.aliased({"radius_blocks", "radiusBlocks", "radius_chunks", "radiusChunks"}, record.radius);
  r.aliased({"selected_mods", "selectedMods"}, record.mods);
  r.aliased({"name", "serverTitle"}, record.title);
  return r.finish(record);
}

TEST(JsonRecordReader, AliasesFillOneField) {
  struct Case {
    std::string text;
    std::int32_t radius;
    std::optional<std::vector<std::string>> mods;
    std::optional<std::string> title;
  };
  const std::vector<std::string> ab{"a", "b"};
  const Case cases[] = {
      {"{}", 384, std::nullopt, std::nullopt},
      {R"({"radius_chunks":24})", 24, std::nullopt, std::nullopt},
      {R"({"radiusChunks":-3,"selectedMods":["a","b"]})", -3, ab, std::nullopt},
      {R"({"selected_mods":["a","b"],"serverTitle":"t"})", 384, ab, "t"},
      {R"({"selected_mods":null,"name":null})", 384, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto record = read_text(c.text, read_aliased);
    ASSERT_TRUE(record.has_value()) << c.text << ": " << record.error().message;
    EXPECT_EQ(record->radius, c.radius) << c.text;
    EXPECT_EQ(record->mods, c.mods) << c.text;
    EXPECT_EQ(record->title, c.title) << c.text;
  }
}

TEST(JsonRecordReader, AliasDuplicatesAreNamedByTheFirstName) {
  // Any two names of one field clash, even with equal values or when the first was null. In the
  // first text the second key fills columns 20 to 33, and the error is placed at 33.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"radius_blocks":1,"radiusBlocks":2})", "duplicate field `radius_blocks` at line 1 column 33"},
      {R"({"radiusChunks":1,"radiusChunks":1})", "duplicate field `radius_blocks` at line 1 column 32"},
      {R"({"radius_chunks":1,"radius_blocks":1})", "duplicate field `radius_blocks` at line 1 column 34"},
      {R"({"selectedMods":null,"selected_mods":[]})", "duplicate field `selected_mods` at line 1 column 36"},
      {R"({"serverTitle":"a","name":"b"})", "duplicate field `name` at line 1 column 25"},
      {R"({"radiusBlocks":null})", "invalid type: null, expected i32 at line 1 column 20"},
      {R"({"selectedMods":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 19"},
  };
  for (const auto& [text, message] : cases) {
    const auto record = read_text(text, read_aliased);
    ASSERT_FALSE(record.has_value()) << text;
    EXPECT_EQ(record.error().message, message) << text;
  }
}

TEST(JsonRecordReader, VariantsGiveNamesBack) {
  EXPECT_EQ(kLoaders.name_of(Loader::Docker), "docker");
  // The table's size is part of its type, deduced from the list of pairs.
  const Variants<Loader, 1> one = variants<Loader>({{"native", Loader::Native}});
  // A table of variants can stand where a reader function would, so a lone string can be read as
  // an enum.
  EXPECT_EQ(read_text(R"("x")", one).error().message, "unknown variant `x`, expected `native`");
  constexpr auto three = variants<int>({{"a", 1}, {"b", 2}, {"c", 3}});
  EXPECT_EQ(read_text(R"("x")", three).error().message, "unknown variant `x`, expected one of `a`, `b`, `c`");
  // A variant may also be written as an object with its name as the key and null as the value; "b"
  // maps to 2.
  EXPECT_EQ(*read_text(R"({"b": null})", three), 2);
}

}  // namespace
}  // namespace dravik::core::json
