/*
 * Writes and reads RFC 3339 time stamps. Formatting splits a nanosecond count into day, time of
 * day and fraction by integer arithmetic, then adds the offset text it was given. Parsing runs the
 * text through a Reader that fills Fields, checks the calendar and clock ranges, subtracts the
 * offset and rebuilds the nanosecond count with overflow checks. Syntax errors come from the
 * Reader's recorded reason, and range errors are worded by the parser itself.
 */
#include "core/time/rfc3339.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace dravik::core::time {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

constexpr std::string_view kUtcOffset = "+00:00";
constexpr std::string_view kZuluOffset = "Z";
constexpr int kMaxFractionDigits = 9;
constexpr std::string_view kErrorPrefix = "Invalid RFC 3339 time stamp: ";
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// With auto_si the coarsest unit that divides nanos without remainder decides: 500'000'000 gives 3
// digits, 250'000 gives 6 and 1'500 gives 9.
int fraction_digits(SecondsFormat format, std::int64_t nanos) {
  switch (format) {
    case SecondsFormat::secs: return 0;
    case SecondsFormat::millis: return 3;
    case SecondsFormat::micros: return 6;
    case SecondsFormat::nanos: return 9;
    case SecondsFormat::auto_si: break;
  }
  if (nanos == 0) return 0;
  if (nanos % 1'000'000 == 0) return 3;
  if (nanos % 1'000 == 0) return 6;
  return 9;
}

std::string format_with_offset(system_clock::time_point time, SecondsFormat format, std::string_view offset) {
  // Plain integer floor division: chrono's floor would overflow near the clock's limits.
  const std::int64_t count = std::chrono::duration_cast<nanoseconds>(time.time_since_epoch()).count();
  // C++ division truncates towards zero and the remainder takes the dividend's sign, so negative
  // remainders are shifted up and the quotient down by one. A count of -1 gives nanos 999'999'999
  // and seconds -1, then second 86'399 of day -1: 1969-12-31T23:59:59.999999999.
  const bool before_whole_second = count % kNanosPerSecond < 0;
  const std::int64_t nanos = count % kNanosPerSecond + (before_whole_second ? kNanosPerSecond : 0);
  const std::int64_t seconds = count / kNanosPerSecond - (before_whole_second ? 1 : 0);
  const bool before_midnight = seconds % kSecondsPerDay < 0;
  const std::int64_t seconds_of_day = seconds % kSecondsPerDay + (before_midnight ? kSecondsPerDay : 0);
  const std::chrono::days day{seconds / kSecondsPerDay - (before_midnight ? 1 : 0)};
  const std::chrono::year_month_day date{std::chrono::sys_days{day}};
  const std::chrono::hh_mm_ss clock{std::chrono::seconds{seconds_of_day}};

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const int digits = fraction_digits(format, nanos);
  if (digits > 0) {
    // Padding to nine digits keeps leading zeros: 5'000'000 ns becomes "005000000", of which three
    // digits give ".005".
    const std::string all_nine = fmt::format("{:09}", nanos);
    out += '.';
    out.append(all_nine, 0, static_cast<std::size_t>(digits));
  }
  out += offset;
  return out;
}

// Reads the text left to right; the first failed step records why and stops the chain.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Exactly `width` decimal digits.
  bool number(std::size_t width, int& value) {
    value = 0;
    // The callers ask for at most four digits, so value cannot overflow an int.
    for (std::size_t i = 0; i < width; ++i) {
      if (!next_is_digit()) return expected("a digit");
      value = value * 10 + (text_[pos_++] - '0');
    }
    return true;
  }

  // One character out of `choices`.
  bool one_of(std::string_view choices, std::string_view description, char& found) {
    // On failure pos_ stays put, so the message names the position of the offending character.
    if (pos_ >= text_.size() || choices.find(text_[pos_]) == std::string_view::npos) return expected(description);
    found = text_[pos_++];
    return true;
  }

  bool literal(char c) {
    char ignored;
    // The view covers the parameter c itself, which lives until one_of returns.
    return one_of(std::string_view(&c, 1), fmt::format("'{}'", c), ignored);
  }

  // An optional "." and 1 to 9 digits, scaled to nanoseconds.
  bool fraction(std::int64_t& nanos) {
    nanos = 0;
    if (pos_ >= text_.size() || text_[pos_] != '.') return true;
    ++pos_;
    if (!next_is_digit()) return expected("a digit");
    int count = 0;
    for (; next_is_digit(); ++count, ++pos_) {
      // The test comes before the multiplication, so a tenth digit is refused and nanos stays
      // below one second.
      if (count == kMaxFractionDigits) return fail("more than 9 fraction digits");
      nanos = nanos * 10 + (text_[pos_] - '0');
    }
    // Missing digits count as zeros: ".5" leaves count at 1, and eight multiplications turn 5 into
    // 500'000'000.
    for (; count < kMaxFractionDigits; ++count) nanos *= 10;
    return true;
  }

  // "Z", "z" or a signed "HH:MM"; gives the minutes east of UTC.
  bool offset(int& minutes_east) {
    char sign;
    if (!one_of("Zz+-", "'Z' or an offset", sign)) return false;
    minutes_east = 0;
    // The zero set above is the result for "Z".
    if (sign == 'Z' || sign == 'z') return true;
    int hours = 0, minutes = 0;
    if (!(number(2, hours) && literal(':') && number(2, minutes))) return false;
    if (hours > 23 || minutes > 59) return fail("offset out of range");
    // The sign applies to hours and minutes together: "-05:30" gives -330.
    minutes_east = (hours * 60 + minutes) * (sign == '-' ? -1 : 1);
    return true;
  }

  // Must run last: it turns leftover text after a complete time stamp into an error.
  bool end() { return pos_ == text_.size() || fail(fmt::format("unexpected text at position {}", pos_)); }

  // Returns false so that a step can record its reason and report failure in one return statement.
  bool fail(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }
  const std::string& reason() const { return reason_; }

 private:
  // The bounds test comes first, so text_ is not read past its end.
  bool next_is_digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  bool expected(std::string_view what) {
    return fail(pos_ >= text_.size() ? fmt::format("expected {} at position {}, found the end", what, pos_)
                                     : fmt::format("expected {} at position {}", what, pos_));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string reason_;
};

// The numbers as written in the text, in local time; the reader checks only the offset's range,
// and the caller must check the date and time of day.
struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  int offset_minutes = 0;  // east of UTC
};

bool read_fields(Reader& reader, Fields& f) {
  char separator;
  // The order of the chain is the grammar. Each && stops at the first failure, so no later step
  // can overwrite the recorded reason.
  return reader.number(4, f.year) && reader.literal('-') && reader.number(2, f.month) && reader.literal('-') &&
         reader.number(2, f.day) && reader.one_of("Tt ", "'T'", separator) && reader.number(2, f.hour) &&
         reader.literal(':') && reader.number(2, f.minute) && reader.literal(':') && reader.number(2, f.second) &&
         reader.fraction(f.nanos) && reader.offset(f.offset_minutes) && reader.end();
}

std::unexpected<std::string> invalid(std::string_view reason) {
  return std::unexpected(fmt::format("{}{}", kErrorPrefix, reason));
}

}  // namespace

std::string format_rfc3339(system_clock::time_point time, SecondsFormat format) {
  return format_with_offset(time, format, kUtcOffset);
}

std::string format_rfc3339_z(system_clock::time_point time, SecondsFormat format) {
  return format_with_offset(time, format, kZuluOffset);
}

std::expected<system_clock::time_point, std::string> parse_rfc3339(std::string_view text) {
  Reader reader(text);
  Fields f;
  if (!read_fields(reader, f)) return invalid(reader.reason());

  const std::chrono::year_month_day date{std::chrono::year{f.year}, std::chrono::month{static_cast<unsigned>(f.month)},
                                         std::chrono::day{static_cast<unsigned>(f.day)}};
  // The day count below is meaningful only for a real date, so 2023-02-29 has to be turned away
  // before the conversion to sys_days.
  if (!date.ok()) return invalid("no such date");
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return invalid("no such time of day");

  const std::int64_t local_seconds = std::chrono::sys_seconds{std::chrono::sys_days{date}}.time_since_epoch().count() +
                                     f.hour * 3600 + f.minute * 60 + f.second;
  // An offset east of UTC means local time is ahead, so it is subtracted: 12:00 at +02:00 is 10:00
  // UTC.
  const std::int64_t utc_seconds = local_seconds - std::int64_t{f.offset_minutes} * 60;
  // The system clock counts nanoseconds in 64 bits: about 1677-09-21 to 2262-04-11.
  // Before the epoch the fraction is taken from the following whole second, so the earliest
  // time point itself does not overflow on the way.
  const bool borrow = utc_seconds < 0 && f.nanos > 0;
  std::int64_t total_nanos = 0;
  // The earliest time point in 64-bit nanoseconds is second -9'223'372'037 plus 145'224'192 ns,
  // and that second alone does not fit. Borrowing multiplies -9'223'372'036 instead and then adds
  // 145'224'192 - 1'000'000'000, which lands exactly on the minimum.
  if (__builtin_mul_overflow(utc_seconds + (borrow ? 1 : 0), kNanosPerSecond, &total_nanos) ||
      __builtin_add_overflow(total_nanos, f.nanos - (borrow ? kNanosPerSecond : 0), &total_nanos)) {
    return invalid("outside the range of the system clock");
  }
  return system_clock::time_point{std::chrono::duration_cast<system_clock::duration>(nanoseconds{total_nanos})};
}

}  // namespace dravik::core::time
