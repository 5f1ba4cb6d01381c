/*
 * Tests RFC 3339 text in both directions: time points are formatted with a numeric offset or with
 * Z, and text is parsed back to a UTC time point or an error message. Tables hold the expected
 * texts, accepted inputs and refused inputs, mostly built around one shared whole second so that
 * offsets and fractions are easy to compare. A last test joins the two directions and requires
 * that formatting loses nothing unless a narrower width was asked for. The limits assume a clock
 * that counts nanoseconds in 64 bits.
 */
#include "core/time/rfc3339.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace dravik::core::time {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2024-05-01T12:34:56Z is 1714566896 seconds after the epoch.
const system_clock::time_point kWholeSecond = sys_days{2024y / May / 1} + 12h + 34min + 56s;

// One row checks both output forms, which share the date, time and fraction and differ just in the
// ending, +00:00 or Z.
struct FormatCase {
  const char* name;
  // Added to kWholeSecond. The rows written in ns convert implicitly only if the clock's tick is a
  // nanosecond or finer; with a coarser clock the table would not compile.
  system_clock::duration after_whole_second;
  SecondsFormat format;
  std::string offset_form;
  std::string z_form;
};

// A fixed width pads with zeros, so 789 ms at micros prints .789000. With auto_si the fraction
// takes the shortest of 0, 3, 6 or 9 digits that loses nothing: 500 ms prints .500 and not .5, 120
// us prints .000120, and 1 ns needs all nine digits.
const FormatCase kFormatCases[] = {
    {"secs", 789ms, SecondsFormat::secs, "2024-05-01T12:34:56+00:00", "2024-05-01T12:34:56Z"},
    {"millis", 789ms, SecondsFormat::millis, "2024-05-01T12:34:56.789+00:00", "2024-05-01T12:34:56.789Z"},
    {"micros", 789ms, SecondsFormat::micros, "2024-05-01T12:34:56.789000+00:00", "2024-05-01T12:34:56.789000Z"},
    {"nanos", 789ms, SecondsFormat::nanos, "2024-05-01T12:34:56.789000000+00:00",
     "2024-05-01T12:34:56.789000000Z"},
    {"millis_of_whole_second", 0ns, SecondsFormat::millis, "2024-05-01T12:34:56.000+00:00",
     "2024-05-01T12:34:56.000Z"},
    // Cut off, never rounded up into the next second.
    {"millis_truncates", 999'999'999ns, SecondsFormat::millis, "2024-05-01T12:34:56.999+00:00",
     "2024-05-01T12:34:56.999Z"},
    {"secs_truncates", 999'999'999ns, SecondsFormat::secs, "2024-05-01T12:34:56+00:00", "2024-05-01T12:34:56Z"},
    {"auto_whole", 0ns, SecondsFormat::auto_si, "2024-05-01T12:34:56+00:00", "2024-05-01T12:34:56Z"},
    {"auto_half", 500ms, SecondsFormat::auto_si, "2024-05-01T12:34:56.500+00:00", "2024-05-01T12:34:56.500Z"},
    {"auto_millis", 789ms, SecondsFormat::auto_si, "2024-05-01T12:34:56.789+00:00", "2024-05-01T12:34:56.789Z"},
    {"auto_micros", 120us, SecondsFormat::auto_si, "2024-05-01T12:34:56.000120+00:00",
     "2024-05-01T12:34:56.000120Z"},
    {"auto_nanos", 1ns, SecondsFormat::auto_si, "2024-05-01T12:34:56.000000001+00:00",
     "2024-05-01T12:34:56.000000001Z"},
    {"auto_micros_full", 123456us, SecondsFormat::auto_si, "2024-05-01T12:34:56.123456+00:00",
     "2024-05-01T12:34:56.123456Z"},
};

class FormatRfc3339Test : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatRfc3339Test, GoldenText) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(format_rfc3339(kWholeSecond + c.after_whole_second, c.format), c.offset_form);
  EXPECT_EQ(format_rfc3339_z(kWholeSecond + c.after_whole_second, c.format), c.z_form);
}

// The row's name becomes part of the test name, so it must be unique in its table and hold just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, FormatRfc3339Test, testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FormatRfc3339EdgeTest, DefaultIsAutomatic) {
  // With the format left out, 789 ms gets three digits and a whole second gets no fraction, as
  // with auto_si.
  EXPECT_EQ(format_rfc3339(kWholeSecond + 789ms), "2024-05-01T12:34:56.789+00:00");
  EXPECT_EQ(format_rfc3339_z(kWholeSecond), "2024-05-01T12:34:56Z");
}

TEST(FormatRfc3339EdgeTest, EpochAndTimesBeforeIt) {
  EXPECT_EQ(format_rfc3339(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
  // The count is negative here, but the fraction still runs forward from the second below: -1 ms
  // is 23:59:59 of the day before plus 999 ms. Splitting with truncating division would give
  // second 0 and a negative fraction.
  EXPECT_EQ(format_rfc3339(system_clock::time_point{} - 1ms), "1969-12-31T23:59:59.999+00:00");
  EXPECT_EQ(format_rfc3339(system_clock::time_point{} - 1ns), "1969-12-31T23:59:59.999999999+00:00");
  // 1900 is divisible by 100 but not by 400, so it is no leap year and the second before 1 March
  // falls on 28 February.
  EXPECT_EQ(format_rfc3339_z(sys_days{1900y / March / 1} - 1s), "1900-02-28T23:59:59Z");
}

TEST(FormatRfc3339EdgeTest, LimitsOfTheClock) {
  // The minimum is -9223372036.854775808 seconds. Rounded down, that is second -9223372037 plus
  // 0.145224192, which gives the fraction in the text.
  EXPECT_EQ(format_rfc3339(system_clock::time_point::min()), "1677-09-21T00:12:43.145224192+00:00");
  EXPECT_EQ(format_rfc3339(system_clock::time_point::max()), "2262-04-11T23:47:16.854775807+00:00");
}

struct ParseCase {
  const char* name;
  std::string text;
  system_clock::time_point expected;
};

// The offset is subtracted from the written time: 14:34:56+02:00 and 07:04:56-05:30 both give
// 12:34:56 UTC, and the day may change on the way. Fraction digits count from the left, so .5 is
// 500 ms. For the earliest value the whole second alone, -9223372037 s, lies below what 64-bit
// nanoseconds can hold; it comes into range when the fraction is added, so an early conversion or
// range check would refuse a valid time.
const ParseCase kParseCases[] = {
    {"zulu", "2024-05-01T12:34:56Z", kWholeSecond},
    {"plus_zero", "2024-05-01T12:34:56+00:00", kWholeSecond},
    {"minus_zero", "2024-05-01T12:34:56-00:00", kWholeSecond},
    {"lower_case_t_and_z", "2024-05-01t12:34:56z", kWholeSecond},
    {"space_separator", "2024-05-01 12:34:56Z", kWholeSecond},
    {"one_fraction_digit", "2024-05-01T12:34:56.5Z", kWholeSecond + 500ms},
    {"three_fraction_digits", "2024-05-01T12:34:56.789+00:00", kWholeSecond + 789ms},
    {"nine_fraction_digits", "2024-05-01T12:34:56.000000001Z", kWholeSecond + 1ns},
    {"positive_offset", "2024-05-01T14:34:56+02:00", kWholeSecond},
    {"negative_offset_with_minutes", "2024-05-01T07:04:56-05:30", kWholeSecond},
    {"offset_crosses_midnight", "2024-04-30T23:34:56-13:00", kWholeSecond},
    {"largest_offset", "2024-05-02T12:33:56+23:59", kWholeSecond},
    {"leap_day", "2024-02-29T00:00:00Z", sys_days{2024y / February / 29}},
    {"before_epoch", "1969-12-31T23:59:59.999Z", system_clock::time_point{} - 1ms},
    {"year_2000_leap_day", "2000-02-29T00:00:00Z", sys_days{2000y / February / 29}},
    {"earliest_clock_value", "1677-09-21T00:12:43.145224192Z", system_clock::time_point::min()},
    {"latest_clock_value", "2262-04-11T23:47:16.854775807Z", system_clock::time_point::max()},
};

class ParseRfc3339Test : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseRfc3339Test, ConvertsToUtc) {
  const auto parsed = parse_rfc3339(GetParam().text);
  // Stops the test here on failure, since the next line dereferences the result. The error is read
  // just when the check fails.
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ParseRfc3339Test, testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ParseErrorCase {
  const char* name;
  std::string text;
  // Holds the part of the message that varies; the test puts the common prefix in front.
  std::string reason;
};

// Positions are byte offsets from 0: the text without an offset has 19 bytes, so its end is
// position 19, and in "224-05-01" the '-' at position 3 stands where the fourth year digit
// belongs. Second 60 is refused even on a day that had a leap second, as the clock has no value
// for it. The clock range rows miss the limits by one nanosecond. The last literal is split
// because a hex escape would otherwise swallow the digits that follow it.
const ParseErrorCase kParseErrors[] = {
    {"empty", "", "expected a digit at position 0, found the end"},
    {"no_offset", "2024-05-01T12:34:56", "expected 'Z' or an offset at position 19, found the end"},
    {"short_year", "224-05-01T12:34:56Z", "expected a digit at position 3"},
    {"slashes", "2024/05/01T12:34:56Z", "expected '-' at position 4"},
    {"bad_separator", "2024-05-01X12:34:56Z", "expected 'T' at position 10"},
    {"no_seconds", "2024-05-01T12:34Z", "expected ':' at position 16"},
    {"empty_fraction", "2024-05-01T12:34:56.Z", "expected a digit at position 20"},
    {"comma_fraction", "2024-05-01T12:34:56,5Z", "expected 'Z' or an offset at position 19"},
    {"ten_fraction_digits", "2024-05-01T12:34:56.1234567890Z", "more than 9 fraction digits"},
    {"offset_without_colon", "2024-05-01T12:34:56+0200", "expected ':' at position 22"},
    {"short_offset", "2024-05-01T12:34:56+02", "expected ':' at position 22, found the end"},
    {"offset_hours", "2024-05-01T12:34:56+24:00", "offset out of range"},
    {"offset_minutes", "2024-05-01T12:34:56+01:60", "offset out of range"},
    {"trailing_text", "2024-05-01T12:34:56Z ", "unexpected text at position 20"},
    {"month_13", "2024-13-01T00:00:00Z", "no such date"},
    {"month_0", "2024-00-01T00:00:00Z", "no such date"},
    {"day_0", "2024-05-00T00:00:00Z", "no such date"},
    {"no_leap_day", "2023-02-29T00:00:00Z", "no such date"},
    {"no_leap_day_1900", "1900-02-29T00:00:00Z", "no such date"},
    {"april_31", "2024-04-31T00:00:00Z", "no such date"},
    {"hour_24", "2024-05-01T24:00:00Z", "no such time of day"},
    {"minute_60", "2024-05-01T12:60:00Z", "no such time of day"},
    {"leap_second", "2016-12-31T23:59:60Z", "no such time of day"},
    {"before_clock_range", "1600-01-01T00:00:00Z", "outside the range of the system clock"},
    {"just_before_clock_range", "1677-09-21T00:12:43.145224191Z", "outside the range of the system clock"},
    {"after_clock_range", "2262-04-11T23:47:16.854775808Z", "outside the range of the system clock"},
    {"unicode_digit", "\xD9\xA2" "024-05-01T12:34:56Z", "expected a digit at position 0"},
};

class ParseRfc3339ErrorTest : public testing::TestWithParam<ParseErrorCase> {};

TEST_P(ParseRfc3339ErrorTest, ExactMessage) {
  const auto parsed = parse_rfc3339(GetParam().text);
  ASSERT_FALSE(parsed.has_value());
  // The whole message is compared, so a change of wording or of how positions are counted shows up
  // here.
  EXPECT_EQ(parsed.error(), "Invalid RFC 3339 time stamp: " + GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(Table, ParseRfc3339ErrorTest, testing::ValuesIn(kParseErrors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Rfc3339RoundTripTest, ParseOfFormatGivesTheSameTime) {
  // Besides plain times, the samples hold a negative count with a fraction and both ends of the
  // clock's range, where splitting and rejoining seconds and nanoseconds is most likely to round
  // wrongly or overflow.
  const system_clock::time_point samples[] = {
      kWholeSecond,
      kWholeSecond + 789ms,
      kWholeSecond + 123456789ns,
      system_clock::time_point{} - 1ns,
      system_clock::time_point::min(),
      system_clock::time_point::max(),
  };
  for (const auto& t : samples) {
    // Nine digits and the automatic width both keep every nanosecond, so all four texts must parse
    // back to exactly t.
    for (const auto& text : {format_rfc3339(t, SecondsFormat::nanos), format_rfc3339_z(t, SecondsFormat::nanos),
                             format_rfc3339(t), format_rfc3339_z(t)}) {
      const auto parsed = parse_rfc3339(text);
      ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
      EXPECT_EQ(*parsed, t) << text;
    }
  }
  // Narrower widths give the time cut off to that width.
  EXPECT_EQ(parse_rfc3339(format_rfc3339(kWholeSecond + 123456789ns, SecondsFormat::millis)), kWholeSecond + 123ms);
  EXPECT_EQ(parse_rfc3339(format_rfc3339(kWholeSecond + 123456789ns, SecondsFormat::micros)),
            kWholeSecond + 123456us);
}

}  // namespace
}  // namespace dravik::core::time
