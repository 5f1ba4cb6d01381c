/*
 * Parses semantic versions and puts them in a total order. The parser keeps a view of the unread
 * text, and each take_ helper removes what it accepted from the front or returns an error that
 * names the part being read. Comparison goes through the three numbers, then the pre-release, then
 * the build metadata, splitting the last two at their dots and comparing identifier by identifier.
 */
#include "core/util/semver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

namespace dravik::core::util {
namespace {

// Used for the wording of errors and to apply the leading-zero rule to pre-release identifiers
// alone.
enum class Part { Major, Minor, Patch, Pre, Build };

std::string_view part_name(Part part) {
  switch (part) {
    case Part::Major: return "major version number";
    case Part::Minor: return "minor version number";
    case Part::Patch: return "patch version number";
    case Part::Pre: return "pre-release identifier";
    case Part::Build: return "build metadata";
  }
  return "version";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The first character of `rest` in single quotes: a whole UTF-8 sequence for
// non-ASCII text, an escape for control characters.
std::string quoted_first(std::string_view rest) {
  // rest must not be empty; the callers test that first.
  const auto byte = static_cast<unsigned char>(rest.front());
  if (byte >= 0x80) {
    // Counts the continuation bytes after the first byte, up to four bytes in all, so that a
    // message does not show half a character.
    std::size_t length = 1;
    while (length < rest.size() && length < 4 && (static_cast<unsigned char>(rest[length]) & 0xC0) == 0x80) ++length;
    return fmt::format("'{}'", rest.substr(0, length));
  }
  switch (byte) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (byte < 0x20 || byte == 0x7F) return fmt::format("'\\u{{{:x}}}'", byte);
  return fmt::format("'{}'", static_cast<char>(byte));
}

std::string unexpected_end(Part part) {
  return fmt::format("unexpected end of input while parsing {}", part_name(part));
}

// On success the digits are removed from rest; on an error rest is left as it was.
std::expected<std::uint64_t, std::string> take_number(std::string_view& rest, Part part) {
  if (rest.empty()) return std::unexpected(unexpected_end(part));
  if (!is_digit(rest.front())) {
    return std::unexpected(fmt::format("unexpected character {} while parsing {}", quoted_first(rest), part_name(part)));
  }
  const auto digits = static_cast<std::size_t>(std::find_if_not(rest.begin(), rest.end(), is_digit) - rest.begin());
  // A single "0" is a valid number, but "01" is not.
  if (digits > 1 && rest.front() == '0') return std::unexpected(fmt::format("invalid leading zero in {}", part_name(part)));
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + digits, value);
  // The range holds digits only and at least one, so the error left is overflow, as for
  // 18446744073709551616.
  if (error != std::errc{}) {
    return std::unexpected(fmt::format("value of {} exceeds the largest 64-bit number", part_name(part)));
  }
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  return value;
}

// The part is the number just read, not the one to come: "1" ends while parsing the major version
// number, and "1x" has an unexpected 'x' after it.
std::expected<void, std::string> take_dot(std::string_view& rest, Part part) {
  if (rest.empty()) return std::unexpected(unexpected_end(part));
  if (rest.front() != '.') {
    return std::unexpected(fmt::format("unexpected character {} after {}", quoted_first(rest), part_name(part)));
  }
  rest.remove_prefix(1);
  return {};
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric pre-release
// identifiers may not have leading zeros.
std::expected<std::string, std::string> take_identifiers(std::string_view& rest, Part part) {
  std::size_t taken = 0;
  for (;;) {
    // Each round takes one identifier. From "alpha.1+b5" the rounds take "alpha" and "1", then
    // stop at '+' and leave "+b5" for the caller.
    const std::size_t start = taken;
    while (taken < rest.size() && is_identifier_char(rest[taken])) ++taken;
    const std::string_view segment = rest.substr(start, taken - start);
    // Catches a missing identifier, as in "a..b", and also a final dot, because the loop goes
    // round again after each dot.
    if (segment.empty()) return std::unexpected(fmt::format("empty identifier segment in {}", part_name(part)));
    const bool numeric = std::all_of(segment.begin(), segment.end(), is_digit);
    // Build metadata is exempt: "+001" is accepted while "-01" is refused. A lone "0" passes in
    // both.
    if (part == Part::Pre && numeric && segment.size() > 1 && segment.front() == '0') {
      return std::unexpected(fmt::format("invalid leading zero in {}", part_name(part)));
    }
    if (taken == rest.size() || rest[taken] != '.') break;
    ++taken;
  }
  std::string identifiers(rest.substr(0, taken));
  rest.remove_prefix(taken);
  return identifiers;
}

std::vector<std::string_view> split_identifiers(std::string_view text) {
  std::vector<std::string_view> parts;
  // Without this an absent part would count as one empty identifier instead of none.
  if (text.empty()) return parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Also true for empty text, though the parser lets no empty identifier through.
bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

// Digit strings of any length by value, then (build metadata only) fewer
// leading zeros first, so that distinct texts never compare equal.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  const auto significant = [](std::string_view digits) {
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view{} : digits.substr(first);
  };
  const std::string_view sa = significant(a);
  const std::string_view sb = significant(b);
  // Without leading zeros the longer digit string is the larger number, and equal lengths compare
  // digit by digit. "10" beats "9" this way, and no conversion limits the size.
  if (auto by_length = sa.size() <=> sb.size(); by_length != 0) return by_length;
  if (auto by_digits = sa.compare(sb) <=> 0; by_digits != 0) return by_digits;
  // Equal values differ only in leading zeros here, so "1" comes before "01".
  return a.size() <=> b.size();
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool numeric_a = all_digits(a);
  const bool numeric_b = all_digits(b);
  if (numeric_a && numeric_b) return compare_numeric(a, b);
  // A numeric identifier ranks below one with a letter or hyphen: "1" comes before "alpha".
  if (numeric_a != numeric_b) return numeric_a ? std::strong_ordering::less : std::strong_ordering::greater;
  // Plain byte order, so upper case comes before lower case: "Beta" is less than "alpha".
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifier_lists(std::string_view a, std::string_view b) {
  const auto left = split_identifiers(a);
  const auto right = split_identifiers(b);
  const std::size_t common = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto order = compare_identifier(left[i], right[i]); order != 0) return order;
  }
  // When one list begins with the whole of the other, the shorter is less: "alpha" comes before
  // "alpha.1".
  return left.size() <=> right.size();
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
  std::string_view rest = text;
  SemVer version;
  // Reads "major.minor.patch" and stores the numbers only after all three have been read.
  const auto take_core = [&]() -> std::expected<void, std::string> {
    auto major = take_number(rest, Part::Major);
    if (!major) return std::unexpected(major.error());
    if (auto dot = take_dot(rest, Part::Major); !dot) return dot;
    auto minor = take_number(rest, Part::Minor);
    if (!minor) return std::unexpected(minor.error());
    if (auto dot = take_dot(rest, Part::Minor); !dot) return dot;
    auto patch = take_number(rest, Part::Patch);
    if (!patch) return std::unexpected(patch.error());
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return {};
  };
  if (auto core = take_core(); !core) return std::unexpected(core.error());

  // Remembers the last part read, so that the error for leftover text can say what it follows.
  Part last = Part::Patch;
  // The pre-release has to be tried before the build metadata. A hyphen after '+' is an ordinary
  // identifier character, so "1.2.3+a-b" has the build "a-b" and no pre-release.
  if (!rest.empty() && rest.front() == '-') {
    rest.remove_prefix(1);
    auto pre = take_identifiers(rest, Part::Pre);
    if (!pre) return std::unexpected(pre.error());
    version.pre = std::move(*pre);
    last = Part::Pre;
  }
  if (!rest.empty() && rest.front() == '+') {
    rest.remove_prefix(1);
    auto build = take_identifiers(rest, Part::Build);
    if (!build) return std::unexpected(build.error());
    version.build = std::move(*build);
    last = Part::Build;
  }
  // Each step stops at the first character it cannot use, so text still left here belongs to no
  // part: "1.2.3 " fails on the space.
  if (!rest.empty()) {
    return std::unexpected(fmt::format("unexpected character {} after {}", quoted_first(rest), part_name(last)));
  }
  return version;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  // A release ranks above its own pre-releases: 1.0.0-rc.1 is less than 1.0.0. When both lack a
  // pre-release, the list comparison below gives equal.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto order = compare_identifier_lists(a.pre, b.pre); order != 0) return order;
  // Here the absent part ranks lower, the reverse of the pre-release rule: 1.0.0 is less than
  // 1.0.0+5. Build metadata thus breaks ties between versions that are otherwise equal.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_identifier_lists(a.build, b.build);
}

}  // namespace dravik::core::util
