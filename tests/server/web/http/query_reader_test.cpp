/*
 * Checks how a query string is decoded into typed fields, and which message a bad one gives. A
 * caller declares each field with required() or optional(), naming the variable that receives it,
 * and then calls finish(), which reports success or the first problem. read_record and read_region
 * wrap that sequence for the tables of cases, one for text and booleans, the other for 32-bit
 * integers. The last test goes one layer up, where read_query turns a failure into an HTTP
 * response.
 */
#include "server/web/http/query_reader.hpp"

#include <gtest/gtest.h>

#include "server/web/routing/route_extractors.hpp"

namespace dravik::server::web {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;
namespace {

// A record with every kind of field the reader offers.
struct Record {
  std::string name;
  std::optional<std::string> instance;
  bool recursive = false;
  std::optional<bool> force;
};

std::expected<Record, std::string> read_record(std::string_view query) {
  Record record;
  QueryReader reader{query};
  // The variables are passed for the reader to fill, so `record` must outlive it and is returned
  // only after finish() has succeeded.
  reader.required("name", record.name)
      .optional("instanceId", record.instance)
      .required("recursive", record.recursive)
      .optional("force", record.force);
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  return record;
}

TEST(QueryReader, DecodesDeclaredFieldsAsFormData) {
  struct Case {
    std::string_view query;
    std::string name;
    std::optional<std::string> instance;
    bool recursive;
    std::optional<bool> force;
  };
  // Keys are decoded before they are matched: `na%6De` is `name`. Malformed escapes such as `%zz`
  // or a trailing `%4` stay as written, and a pair splits at its first `=`, so `name=a=b` gives
  // `a=b`. Empty pairs are skipped. Undeclared keys are ignored even when repeated or not valid
  // UTF-8.
  const Case cases[] = {
      {"name=a&recursive=true", "a", std::nullopt, true, std::nullopt},
      {"recursive=false&name=", "", std::nullopt, false, std::nullopt},
      {"name&recursive=false", "", std::nullopt, false, std::nullopt},
      {"name=a+b%2Fc&recursive=true&force=false", "a b/c", std::nullopt, true, false},
      {"na%6De=z&recursive=true&instanceId=x", "z", "x", true, std::nullopt},
      {"name=50%zz%4&recursive=true", "50%zz%4", std::nullopt, true, std::nullopt},
      {"name=%&recursive=true&", "%", std::nullopt, true, std::nullopt},
      {"&&name=q&&recursive=true&other=1&other=2", "q", std::nullopt, true, std::nullopt},
      {"name=%C3%A9%E2%82%AC&recursive=true", "\xC3\xA9\xE2\x82\xAC", std::nullopt, true, std::nullopt},
      {"name=a=b&recursive=true", "a=b", std::nullopt, true, std::nullopt},
      {"name=x&recursive=true&%FF=1", "x", std::nullopt, true, std::nullopt},
  };
  for (const Case& c : cases) {
    auto record = read_record(c.query);
    // The streamed error() is evaluated only when the check fails, which is when there is an error
    // to read. ASSERT also leaves the test before the value is dereferenced below.
    ASSERT_TRUE(record.has_value()) << c.query << ": " << record.error();
    EXPECT_EQ(record->name, c.name) << c.query;
    EXPECT_EQ(record->instance, c.instance) << c.query;
    EXPECT_EQ(record->recursive, c.recursive) << c.query;
    EXPECT_EQ(record->force, c.force) << c.query;
  }
}

TEST(QueryReader, RefusesWithTheFirstProblemInTheText) {
  struct Case {
    std::string_view query;
    std::string_view reason;
  };
  // Problems within the text are reported from left to right: `recursive=1&name=a&name=b` fails on
  // the boolean, while a repeated `force` is reported ahead of the bad `recursive` behind it.
  // Missing fields follow the order of declaration, so an empty query names `name`. `%C0%80` is an
  // overlong encoding and `%ED%A0%80` a surrogate, both invalid UTF-8, and being optional does not
  // excuse a field from that check.
  const Case cases[] = {
      {"", "missing field `name`"},
      {"name=a", "missing field `recursive`"},
      {"recursive=true", "missing field `name`"},
      {"name=a&name=b&recursive=true", "duplicate field `name`"},
      {"name=a&n%61me=b", "duplicate field `name`"},
      {"name=a&recursive=yes", "provided string was not `true` or `false`"},
      {"name=a&recursive=True", "provided string was not `true` or `false`"},
      {"name=a&recursive", "provided string was not `true` or `false`"},
      {"recursive=1&name=a&name=b", "provided string was not `true` or `false`"},
      {"name=a&force=true&force=true&recursive=x", "duplicate field `force`"},
      {"name=%FF&recursive=true", "invalid UTF-8 in field `name`"},
      {"name=a&recursive=true&instanceId=%C0%80", "invalid UTF-8 in field `instanceId`"},
      {"name=a&recursive=true&instanceId=%ED%A0%80", "invalid UTF-8 in field `instanceId`"},
  };
  for (const Case& c : cases) {
    auto record = read_record(c.query);
    ASSERT_FALSE(record.has_value()) << c.query;
    EXPECT_EQ(record.error(), c.reason) << c.query;
  }
}

// The integer fields of a region query.
struct Region {
  std::int32_t rx = 0;
  std::optional<std::int32_t> rz;
};

std::expected<Region, std::string> read_region(std::string_view query) {
  Region region;
  QueryReader reader{query};
  reader.required("rx", region.rx).optional("rz", region.rz);
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  return region;
}

TEST(QueryReader, ReadsThirtyTwoBitIntegers) {
  struct Case {
    std::string_view query;
    std::int32_t rx;
    std::optional<std::int32_t> rz;
  };
  // A plus sign has to be sent as `%2B`, since a bare `+` decodes to a space. Leading zeros are
  // accepted, `-0` is 0, and both ends of the 32-bit range fit.
  const Case cases[] = {
      {"rx=0", 0, std::nullopt},
      {"rx=-1&rz=%2B7", -1, 7},
      {"rx=2147483647&rz=-2147483648", 2147483647, -2147483648},
      {"rx=%2D5&rz=0005", -5, 5},
      {"rx=%2B12&rz=-0", 12, 0},
  };
  for (const Case& c : cases) {
    auto region = read_region(c.query);
    ASSERT_TRUE(region.has_value()) << c.query << ": " << region.error();
    EXPECT_EQ(region->rx, c.rx) << c.query;
    EXPECT_EQ(region->rz, c.rz) << c.query;
  }
}

TEST(QueryReader, RefusesIntegersThatDoNotFit) {
  struct Case {
    std::string_view query;
    std::string_view reason;
  };
  // Digits are judged from left to right, so the first fault decides. `99999999999x` overflows
  // before the `x` is reached, while `12x99999999999` stops at the `x`. A sign without digits is
  // an invalid digit, not an empty string. In `rz=1&rz=x` the repeated key is refused before its
  // value is parsed.
  const Case cases[] = {
      {"rz=1", "missing field `rx`"},
      {"rx=1&rx=2", "duplicate field `rx`"},
      {"rx=1&rz=1&rz=x", "duplicate field `rz`"},
      {"rx=", "cannot parse integer from empty string"},
      {"rx", "cannot parse integer from empty string"},
      {"rx=-", "invalid digit found in string"},
      {"rx=+", "invalid digit found in string"},
      {"rx=1.5", "invalid digit found in string"},
      {"rx=+-1", "invalid digit found in string"},
      {"rx=+1", "invalid digit found in string"},  // "+" is a space
      {"rx=%2B1%2B", "invalid digit found in string"},
      {"rx=1+2", "invalid digit found in string"},
      {"rx=0x10", "invalid digit found in string"},
      {"rx=%201", "invalid digit found in string"},
      {"rx=2147483648", "number too large to fit in target type"},
      {"rx=-2147483649", "number too small to fit in target type"},
      {"rx=99999999999x", "number too large to fit in target type"},
      {"rx=12x99999999999", "invalid digit found in string"},
      {"rx=1&rz=-99999999999", "number too small to fit in target type"},
      {"rx=%FF", "invalid UTF-8 in field `rx`"},
  };
  for (const Case& c : cases) {
    auto region = read_region(c.query);
    ASSERT_FALSE(region.has_value()) << c.query;
    EXPECT_EQ(region.error(), c.reason) << c.query;
  }
}

TEST(QueryReader, RefusalIsA400WithThePrefixedReason) {
  std::optional<std::string> instance;
  QueryReader reader{"instanceId=a&instanceId=b"};
  reader.optional("instanceId", instance);
  // The 11 is Beast's way of writing HTTP/1.1, here the version for the response.
  auto read = read_query(reader, 11);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().result_int(), 400u);
  EXPECT_EQ(read.error().body(), "Failed to deserialize query string: duplicate field `instanceId`");
  EXPECT_EQ(read.error()[boost::beast::http::field::content_type], "text/plain; charset=utf-8");

  // The second reader uses the same variable, which must hold its `a` after read_query, so the
  // success path also delivers the value.
  QueryReader fine{"instanceId=a"};
  fine.optional("instanceId", instance);
  EXPECT_TRUE(read_query(fine, 11).has_value());
  EXPECT_EQ(instance, "a");
}

}  // namespace
}  // namespace dravik::server::web
