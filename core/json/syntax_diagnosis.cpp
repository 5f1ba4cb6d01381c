/*
 * Walks again over a short stretch of refused JSON text to name the error in serde_json's words
 * and give the byte index of its place. diagnose_syntax sets a Walker on the whole text, and its
 * run method is a small state machine that goes from the expected token through separators, keys
 * and scalar values. Each token checker returns a Step with either an error, which ends the walk,
 * or the index just past the token, where the next round starts. A bracket or brace that is legal
 * at its place, or too many rounds, ends the walk with no diagnosis.
 */
#include "core/json/syntax_diagnosis.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include "core/json/source.hpp"

namespace dravik::core::json {
namespace {

// SyntaxDiagnosis holds only a view of its description, so these texts need static storage to
// outlive the walk.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeAString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";

// The diagnosis walks at most a separator, a value and the next separator;
// more steps than this means it disagrees with nlohmann and gives up.
constexpr int kMaxSteps = 4;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<unsigned> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// One token checked with serde_json's rules: either the error, or where the
// token ends.
struct Step {
  std::optional<SyntaxDiagnosis> error;
  // npos marks the start of a nested array or object, which the walk does not enter.
  std::size_t end = 0;
};

class Walker {
 public:
  explicit Walker(std::string_view text) : text_(text), size_(text.size()) {}

  std::optional<SyntaxDiagnosis> run(Expecting expecting, std::size_t i);

 private:
  // serde's error(): the place after consuming text[0, index).
  Step consumed(std::string_view what, std::size_t index) const {
    // value_begin_ is copied as it stands: set while a value is being read, empty for an error in
    // a key or a separator.
    return Step{SyntaxDiagnosis{what, index, value_begin_}, index};
  }
  // serde's peek_error(): the place of the byte at `index` (or the end).
  Step peeked(std::string_view what, std::size_t index) const {
    // The cap keeps the place inside the text: in a 5-byte text a problem at index 2 is placed at
    // 3, one at the end stays at 5.
    return consumed(what, std::min(index + 1, size_));
  }
  std::size_t skip_whitespace(std::size_t i) const {
    while (i < size_ && is_json_whitespace(text_[i])) ++i;
    return i;
  }

  // Each returns the error or the end of the valid token; a container start
  // is never an error here and ends the walk (end == npos).
  Step value(std::size_t i);
  Step ident(std::size_t i, std::string_view word) const;
  Step number(std::size_t i) const;
  Step string(std::size_t i) const;
  Step escape(std::size_t i) const;
  Step unicode_escape(std::size_t i) const;
  Step hex4(std::size_t i, unsigned& out) const;

  std::string_view text_;
  std::size_t size_;
  std::optional<std::size_t> value_begin_;
};

std::optional<SyntaxDiagnosis> Walker::run(Expecting expecting, std::size_t i) {
  // nlohmann ends a number at a leading zero and trips over the next digit as
  // a new token; serde_json calls the number itself invalid. Only a number
  // token can end in '0', and only a leading zero can be followed by a digit.
  if (i > 0 && i < size_ && text_[i - 1] == '0' && is_digit(text_[i])) {
    // With `i` on the '1' of [01], index 2, the place is 3, just past that digit.
    return peeked(kInvalidNumber, i).error;
  }
  // From NextItem a round takes a comma and a value, so four good elements in a row use up the
  // walk.
  for (int step = 0; step < kMaxSteps; ++step) {
    Step found;
    i = skip_whitespace(i);
    const bool at_end = i == size_;
    // At the end `c` is only a placeholder, so the cases that compare it test at_end first.
    const char c = at_end ? '\0' : text_[i];
    switch (expecting) {
      case Expecting::RootValue:
        found = value(i);
        expecting = Expecting::End;
        break;
      case Expecting::End:
        if (at_end) return std::nullopt;
        return peeked(kTrailingCharacters, i).error;
      case Expecting::FirstItem:
        if (at_end) return peeked(kEofList, i).error;
        if (c == ']') return std::nullopt;
        found = value(i);
        expecting = Expecting::NextItem;
        break;
      case Expecting::NextItem:
        if (at_end) return peeked(kEofList, i).error;
        if (c == ']') return std::nullopt;
        if (c != ',') return peeked(kExpectedListCommaOrEnd, i).error;
        // A comma commits the text to another value, so what follows it has its own messages:
        // `[1,` is an unfinished value, `[1,]` a trailing comma placed just past the bracket.
        i = skip_whitespace(i + 1);
        if (i == size_) return peeked(kEofValue, i).error;
        if (text_[i] == ']') return peeked(kTrailingComma, i).error;
        found = value(i);
        break;
      case Expecting::FirstMember:
      case Expecting::NextMember:
        if (at_end) return peeked(kEofObject, i).error;
        if (c == '}') return std::nullopt;
        // Both states share the key check below; only a later member must have a comma before its
        // key.
        if (expecting == Expecting::NextMember) {
          if (c != ',') return peeked(kExpectedObjectCommaOrEnd, i).error;
          i = skip_whitespace(i + 1);
          if (i == size_) return peeked(kEofValue, i).error;
          if (text_[i] == '}') return peeked(kTrailingComma, i).error;
        }
        // `i` is within the text on both paths: the end was refused above, and tested again after
        // a comma.
        if (text_[i] != '"') return peeked(kKeyMustBeAString, i).error;
        found = string(i);
        expecting = Expecting::Colon;
        break;
      case Expecting::Colon:
        if (at_end) return peeked(kEofObject, i).error;
        if (c != ':') return peeked(kExpectedColon, i).error;
        // The index may be the end of the text here; value() checks for that and reports `{"a":`
        // as an unfinished value.
        found = value(skip_whitespace(i + 1));
        expecting = Expecting::NextMember;
        break;
    }
    if (found.error) return found.error;
    // This has to come before `i` is moved, since npos is no index into the text.
    if (found.end == std::string_view::npos) return std::nullopt;
    // The value is complete, so an error in the separator after it must not carry its start.
    value_begin_.reset();
    i = found.end;
  }
  return std::nullopt;
}

Step Walker::value(std::size_t i) {
  // Set before the end test, so that even a missing value reports where it should have begun.
  value_begin_ = i;
  if (i == size_) return peeked(kEofValue, i);
  switch (text_[i]) {
    case 'n': return ident(i, "null");
    case 't': return ident(i, "true");
    case 'f': return ident(i, "false");
    case '"': return string(i);
    case '[':
    case '{': return Step{std::nullopt, std::string_view::npos};
    default:
      if (text_[i] == '-' || is_digit(text_[i])) return number(i);
      return peeked(kExpectedValue, i);
  }
}

// The caller has matched the first letter. A wrong byte counts as consumed: "nux" fails at place
// 3, while a text ending after "nu" is an unfinished value at place 2.
Step Walker::ident(std::size_t i, std::string_view word) const {
  std::size_t j = i + 1;
  for (char expected : word.substr(1)) {
    if (j == size_) return consumed(kEofValue, j);
    if (text_[j] != expected) return consumed(kExpectedIdent, j + 1);
    ++j;
  }
  return Step{std::nullopt, j};
}

Step Walker::number(std::size_t i) const {
  std::size_t j = i;
  if (text_[j] == '-') ++j;
  if (j == size_) return consumed(kEofValue, j);
  const std::size_t integer_begin = j;
  const char first = text_[j++];
  if (first == '0') {
    // A leading zero must stand alone, so `-01` is refused with its place just past the '1'.
    if (j < size_ && is_digit(text_[j])) return peeked(kInvalidNumber, j);
  } else if (is_digit(first)) {
    while (j < size_ && is_digit(text_[j])) ++j;
  } else {
    // Reached when a minus has no digit after it; `j` already counts the offending byte.
    return consumed(kInvalidNumber, j);
  }
  // Decimal exponent of the leading digit, to tell overflow from underflow.
  std::int64_t magnitude = first == '0' ? 0 : static_cast<std::int64_t>(j - integer_begin);
  bool nonzero = first != '0';
  if (j < size_ && text_[j] == '.') {
    const std::size_t fraction_begin = ++j;
    while (j < size_ && is_digit(text_[j])) {
      // Zeros ahead of the first nonzero digit lower the magnitude: 0.05 ends at -1, while 5.05
      // keeps the 1 from its integer part.
      if (!nonzero && text_[j] == '0') --magnitude;
      nonzero = nonzero || text_[j] != '0';
      ++j;
    }
    // The point needs a digit after it: `1.` at the end of the text is an unfinished value at
    // place 2, `1.x` an invalid number at place 3.
    if (j == fraction_begin) return j < size_ ? peeked(kInvalidNumber, j) : consumed(kEofValue, j);
  }
  if (j < size_ && (text_[j] == 'e' || text_[j] == 'E')) {
    ++j;
    bool positive = true;
    if (j < size_ && (text_[j] == '+' || text_[j] == '-')) positive = text_[j++] == '+';
    if (j == size_) return consumed(kEofValue, j);
    // The byte is consumed before it is judged, so `1ex` is refused at place 3, past the 'x'.
    if (!is_digit(text_[j++])) return consumed(kInvalidNumber, j);
    std::int64_t exponent = text_[j - 1] - '0';
    constexpr std::int64_t kMaxExponent = std::numeric_limits<std::int32_t>::max();
    while (j < size_ && is_digit(text_[j])) {
      const int digit = text_[j++] - '0';
      // The stored exponent never passes kMaxExponent, so this product fits in 64 bits. Beyond
      // that bound a nonzero number with a positive exponent is refused at this very digit, while
      // 0e99999999999 and 1e-99999999999 are let through once their remaining digits are skipped.
      if (exponent * 10 + digit > kMaxExponent) {
        if (nonzero && positive) return consumed(kNumberOutOfRange, j);
        while (j < size_ && is_digit(text_[j])) ++j;
        return Step{std::nullopt, j};
      }
      exponent = exponent * 10 + digit;
    }
    magnitude += positive ? exponent : -exponent;
  }
  double parsed = 0;
  const auto result = std::from_chars(text_.data() + i, text_.data() + j, parsed);
  // from_chars gives the same error code for numbers too large and too small, and the magnitude
  // tells them apart: 1e400 has 401 and is refused, 1e-400 has -399 and passes.
  if (result.ec == std::errc::result_out_of_range && nonzero && magnitude > 0) {
    return consumed(kNumberOutOfRange, j);
  }
  return Step{std::nullopt, j};
}

Step Walker::string(std::size_t i) const {
  std::size_t j = i + 1;
  // Bad UTF-8 is only remembered, so a control character, a bad escape or a missing closing quote
  // later in the string is reported in its place.
  bool valid_utf8 = true;
  while (true) {
    if (j == size_) return consumed(kEofString, j);
    const auto c = static_cast<unsigned char>(text_[j]);
    if (c == '"') {
      if (!valid_utf8) return consumed(kInvalidUnicode, j + 1);
      return Step{std::nullopt, j + 1};
    }
    if (c == '\\') {
      const Step escaped = escape(j + 1);
      if (escaped.error) return escaped;
      j = escaped.end;
    } else if (c < 0x20) {
      return consumed(kControlCharacter, j + 1);
    } else if (c < 0x80) {
      ++j;
    } else {
      // serde_json checks UTF-8 only once the closing quote is found.
      auto k = static_cast<std::int32_t>(j);
      UChar32 code_point = 0;
      const auto limit = static_cast<std::int32_t>(std::min<std::size_t>(size_, INT32_MAX));
      // Moves `k` past the bytes it read and makes code_point negative when they are ill-formed,
      // so the loop advances either way.
      U8_NEXT(text_.data(), k, limit, code_point);
      valid_utf8 = valid_utf8 && code_point >= 0;
      j = static_cast<std::size_t>(k);
    }
  }
}

// `i` is the byte after the backslash. A bad escape letter counts as consumed, so the place is
// just past it.
Step Walker::escape(std::size_t i) const {
  if (i == size_) return consumed(kEofString, i);
  switch (text_[i]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return Step{std::nullopt, i + 1};
    case 'u':
      return unicode_escape(i + 1);
    default:
      return consumed(kInvalidEscape, i + 1);
  }
}

Step Walker::hex4(std::size_t i, unsigned& out) const {
  // `i` is at most size_ at both calls, so the subtraction cannot wrap. With fewer than four bytes
  // left the string counts as unfinished, even if one of them is no hex digit.
  if (size_ - i < 4) return consumed(kEofString, size_);
  out = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const auto digit = hex_value(text_[i + k]);
    // Newer serde_json reads all four bytes before judging them.
    if (!digit) return consumed(kInvalidEscape, i + 4);
    out = out * 16 + *digit;
  }
  return Step{std::nullopt, i + 4};
}

Step Walker::unicode_escape(std::size_t i) const {
  constexpr unsigned kLeadFirst = 0xD800, kLeadLast = 0xDBFF;
  constexpr unsigned kTrailFirst = 0xDC00, kTrailLast = 0xDFFF;
  unsigned unit = 0;
  Step step = hex4(i, unit);
  if (step.error) return step;
  std::size_t j = step.end;
  if (unit >= kTrailFirst && unit <= kTrailLast) return consumed(kLoneSurrogate, j);
  // A unit outside the surrogate range is a whole character and needs no partner.
  if (unit < kLeadFirst || unit > kLeadLast) return step;
  for (char expected : {'\\', 'u'}) {
    if (j == size_) return consumed(kEofString, j);
    if (text_[j] != expected) return consumed(kUnexpectedEndOfHexEscape, j + 1);
    ++j;
  }
  step = hex4(j, unit);
  if (step.error) return step;
  // A second lead unit also lands here, with the place after its own four digits.
  if (unit < kTrailFirst || unit > kTrailLast) return consumed(kLoneSurrogate, step.end);
  return step;
}

}  // namespace

// Takes the whole text rather than the tail, so that the resulting indexes are offsets into `text`
// and run can look at the byte before `from`.
std::optional<SyntaxDiagnosis> diagnose_syntax(std::string_view text, Expecting expecting,
                                               std::size_t from) {
  return Walker(text).run(expecting, from);
}

}  // namespace dravik::core::json
