/*
 * Tests reading semantic versions and putting them in order. Parsing gives either the separate
 * parts or a message that names the part at which reading stopped, and the ordering test feeds
 * parsed versions to the comparison. The order is total: build metadata, which SemVer precedence
 * ignores, decides between versions that are otherwise equal.
 */
#include "core/util/semver.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace dravik::core::util {
namespace {

TEST(SemVerParse, ReadsEveryPart) {
  // The first '-' opens the pre-release and '+' ends it, so the later hyphen in x-y is ordinary
  // text. Build identifiers keep their leading zeros, as in 007.
  auto version = parse_semver("12.0.345-rc.1.x-y+build.007");
  ASSERT_TRUE(version.has_value()) << version.error();
  EXPECT_EQ(version->major, 12u);
  EXPECT_EQ(version->minor, 0u);
  EXPECT_EQ(version->patch, 345u);
  EXPECT_EQ(version->pre, "rc.1.x-y");
  EXPECT_EQ(version->build, "build.007");

  // This is 2^64 - 1, the largest number that fits; one more is refused in the table below.
  auto largest = parse_semver("18446744073709551615.0.0");
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->major, 18446744073709551615u);
}

TEST(SemVerParse, RefusesWithTheFaultyPartNamed) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // "While parsing" means the part could not be started or the input ended too soon, as in "0.4",
  // where a dot must still follow the minor number. "After" means a complete part is followed by a
  // character that cannot come next. The offending character is quoted whole, so a two-byte UTF-8
  // character appears with both bytes, and a newline appears as an escape.
  const Case cases[] = {
      {"", "empty string, expected a semver version"},
      {"v0.4.22", "unexpected character 'v' while parsing major version number"},
      {"0.4", "unexpected end of input while parsing minor version number"},
      {"0.4.", "unexpected end of input while parsing patch version number"},
      {"0", "unexpected end of input while parsing major version number"},
      {"1.x.0", "unexpected character 'x' while parsing minor version number"},
      {"1,2.3", "unexpected character ',' after major version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.2.03", "invalid leading zero in patch version number"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
      {"1.2.3+", "empty identifier segment in build metadata"},
      {"1.2.3-beta!", "unexpected character '!' after pre-release identifier"},
      {"1.2.3 ", "unexpected character ' ' after patch version number"},
      {" 1.2.3", "unexpected character ' ' while parsing major version number"},
      {"1.2.3\n", "unexpected character '\\n' after patch version number"},
      {"1.2.3+b\xc3\xa9", "unexpected character '\xc3\xa9' after build metadata"},
      {"18446744073709551616.0.0", "value of major version number exceeds the largest 64-bit number"},
  };
  for (const Case& c : cases) {
    auto version = parse_semver(c.text);
    ASSERT_FALSE(version.has_value()) << c.text;
    EXPECT_EQ(version.error(), c.message) << c.text;
  }
}

TEST(SemVerParse, AcceptsLeadingZerosInBuildAndAlphanumericPre) {
  // The ban on leading zeros applies to pre-release identifiers made of digits alone. 0a and 00a
  // contain a letter, and 001 is build metadata.
  EXPECT_TRUE(parse_semver("1.2.3-0a.00a+001").has_value());
  EXPECT_TRUE(parse_semver("1.2.3-0").has_value());
}

// Each row is strictly below the next.
TEST(SemVerCompare, FollowsPrecedenceThenBuild) {
  // Numeric identifiers compare by value, so beta.2 is below beta.11, and they rank below those
  // with letters. A pre-release is below its release, and no build is below any build. Builds 1
  // and 01 have the same value, so the extra zero puts 01 higher, yet still below 2.
  const std::string_view ascending[] = {
      "0.4.9",          "0.4.21-alpha",   "0.4.21-alpha.1", "0.4.21-alpha.beta", "0.4.21-beta",
      "0.4.21-beta.2",  "0.4.21-beta.11", "0.4.21-rc.1",    "0.4.21",            "0.4.21+1",
      "0.4.21+01",      "0.4.21+2",       "0.4.21+a",       "0.4.21+a.1",        "0.4.22-beta.1",
      "0.4.22",         "0.10.0",         "1.0.0",          "18446744073709551615.0.0",
  };
  // Neighbours alone are compared, so a new row has to go in at its exact place.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto lower = parse_semver(ascending[i]);
    auto higher = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(lower && higher) << ascending[i] << " / " << ascending[i + 1];
    EXPECT_EQ(compare_semver(*lower, *higher), std::strong_ordering::less) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(compare_semver(*higher, *lower), std::strong_ordering::greater) << ascending[i + 1];
    EXPECT_EQ(compare_semver(*lower, *lower), std::strong_ordering::equal) << ascending[i];
  }
}

}  // namespace
}  // namespace dravik::core::util
