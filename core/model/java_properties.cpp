/*
 * Turns the raw bytes of a properties file into decoded keys and values in three stages.
 * LogicalLines drops comments and blank lines and joins continued lines, split_logical_line cuts
 * the still escaped text in two, and convert resolves the escapes through UTF-16 into UTF-8.
 * Splitting must come before decoding, or an escaped separator such as "\=" would end the key. A
 * malformed escape comes back from convert as an empty optional, which load_java_properties turns
 * into an error with a line number.
 */
#include "core/model/java_properties.hpp"

namespace dravik::core::model {
namespace {

constexpr std::size_t kUnicodeEscapeDigits = 4;
constexpr std::string_view kMalformedEscape = "malformed \\uXXXX escape";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }
bool is_line_end(char c) { return c == '\n' || c == '\r'; }
bool is_separator(char c) { return c == '=' || c == ':'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The physical line (from 1) holding byte `offset`.
std::size_t line_number(std::string_view bytes, std::size_t offset) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < offset && i < bytes.size(); ++i) {
    if (bytes[i] == '\n' || (bytes[i] == '\r' && (i + 1 >= bytes.size() || bytes[i + 1] != '\n'))) ++line;
  }
  return line;
}

// Java's logical-line reader, step for step (including its quirks: a
// comment is recognised whenever the line gathered so far is empty).
class LogicalLines {
 public:
  explicit LogicalLines(std::string_view bytes) : in_(bytes) {}

  // The next logical line into `line` and the offset where it starts;
  // false at the end of the input.
  bool next(std::string& line, std::size_t& start) {
    line.clear();
    bool skip_blanks = true;
    bool continuation_begin = false;
    bool backslash = false;
    while (true) {
      if (pos_ >= in_.size()) return finish(line, backslash);
      const char c = in_[pos_++];
      if (skip_blanks) {
        // Right after a join a line end is not skipped: an empty continuation line ends the
        // logical line instead of being passed over.
        if (is_blank(c) || (!continuation_begin && is_line_end(c))) continue;
        skip_blanks = false;
        continuation_begin = false;
      }
      if (line.empty() && (c == '#' || c == '!')) {
        while (pos_ < in_.size() && !is_line_end(in_[pos_])) ++pos_;
        if (pos_ >= in_.size()) return false;
        // Takes one terminator byte; the "\n" of a "\r\n" is then skipped like a blank line.
        ++pos_;
        skip_blanks = true;
        continue;
      }
      if (!is_line_end(c)) {
        // `pos_` is already past `c`, so the line's first character sits one byte back.
        if (line.empty()) start = pos_ - 1;
        line += c;
        // Tracks whether the current run of backslashes is odd. After "a\\" the flag is false
        // again, so that line does not continue.
        backslash = c == '\\' ? !backslash : false;
        continue;
      }
      if (line.empty()) {
        skip_blanks = true;
        continue;
      }
      if (pos_ >= in_.size() || !backslash) return finish(line, backslash);
      // The backslash joins the next natural line, without its leading blanks.
      line.pop_back();
      skip_blanks = true;
      continuation_begin = true;
      backslash = false;
      // Takes "\r\n" as one terminator. Otherwise the "\n" would look like an empty continuation
      // and end the line early. The test above ensures that `pos_` is in range.
      if (c == '\r' && in_[pos_] == '\n') ++pos_;
    }
  }

 private:
  static bool finish(std::string& line, bool backslash) {
    if (line.empty()) return false;
    // A continuation with nothing after it loses its backslash. If that was the whole line, the
    // result is an empty line that still counts, giving an empty key and value.
    if (backslash) line.pop_back();
    return true;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

// Picks one to four bytes by the size of `cp`: U+00E9 becomes C3 A9. Surrogates must be replaced
// beforehand, as utf16_to_utf8 does.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Java strings are UTF-16: pairs of surrogates make one code point, a lone
// surrogate shows as U+FFFD.
std::string utf16_to_utf8(const std::u16string& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t unit = units[i];
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low_next = i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF;
    if (high && low_next) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The increment consumes the low
      // half, so it is not seen again as a lone one.
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[++i] - 0xDC00));
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

char16_t escaped_char(char c) {
  switch (c) {
    case 't': return u'\t';
    case 'n': return u'\n';
    case 'r': return u'\r';
    case 'f': return u'\f';
    // The cast keeps bytes above 0x7F from being sign-extended where char is signed: E9 must
    // become U+00E9, not U+FFE9.
    default: return static_cast<unsigned char>(c);
  }
}

// Java's loadConvert: resolves escapes; bytes are ISO-8859-1 characters.
std::optional<std::string> convert(std::string_view segment) {
  std::u16string out;
  for (std::size_t i = 0; i < segment.size();) {
    const char c = segment[i++];
    if (c != '\\') {
      out += static_cast<unsigned char>(c);
      continue;
    }
    if (i >= segment.size()) break;  // a logical line never ends in a lone backslash
    const char escaped = segment[i++];
    if (escaped != 'u') {
      out += escaped_char(escaped);
      continue;
    }
    if (segment.size() - i < kUnicodeEscapeDigits) return std::nullopt;
    char16_t value = 0;
    for (std::size_t digit = 0; digit < kUnicodeEscapeDigits; ++digit) {
      const int v = hex_value(segment[i++]);
      if (v < 0) return std::nullopt;
      // Each digit shifts the earlier ones up by four bits: 0041 runs through 0, 0, 4 and 0x41.
      value = static_cast<char16_t>((value << 4) | v);
    }
    out += value;
  }
  return utf16_to_utf8(out);
}

// Both are views into the line that was split, escapes unresolved, and hold only while that line
// is unchanged.
struct Segments {
  std::string_view key;
  std::string_view value;
};

// Java's split of a logical line: the key ends at the first unescaped
// separator or blank; blanks, one optional separator and blanks follow.
Segments split_logical_line(std::string_view line) {
  std::size_t key_end = 0;
  // Stays at the end when no separator or blank is found, which makes the value empty.
  std::size_t value_start = line.size();
  bool has_separator = false;
  bool backslash = false;
  for (; key_end < line.size(); ++key_end) {
    const char c = line[key_end];
    if (!backslash && (is_separator(c) || is_blank(c))) {
      value_start = key_end + 1;
      has_separator = is_separator(c);
      break;
    }
    backslash = c == '\\' ? !backslash : false;
  }
  for (; value_start < line.size(); ++value_start) {
    const char c = line[value_start];
    if (is_blank(c)) continue;
    // Only one separator is skipped: "a : b" gives "b", but "a==b" gives "=b", because the first
    // "=" already ended the key.
    if (has_separator || !is_separator(c)) break;
    has_separator = true;
  }
  return {line.substr(0, key_end), line.substr(value_start)};
}

}  // namespace

std::optional<std::string> logical_line_key(std::string_view line) {
  while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
  // Only the key is decoded, so a malformed escape in the value does not matter here.
  return convert(split_logical_line(line).key);
}

std::expected<JavaProperties, JavaPropertiesError> load_java_properties(std::string_view bytes) {
  JavaProperties properties;
  LogicalLines lines(bytes);
  std::string line;
  std::size_t start = 0;
  while (lines.next(line, start)) {
    const auto segments = split_logical_line(line);
    auto key = convert(segments.key);
    // Both halves are decoded before the next call to next() overwrites `line`, which the segments
    // point into.
    auto value = convert(segments.value);
    if (!key || !value) {
      return std::unexpected(JavaPropertiesError{line_number(bytes, start), std::string(kMalformedEscape)});
    }
    properties.insert_or_assign(std::move(*key), std::move(*value));
  }
  return properties;
}

std::optional<std::size_t> find_malformed_unicode_escape(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      ++i;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == 'u') {
      const std::string_view digits = text.substr(i + 2, kUnicodeEscapeDigits);
      if (digits.size() < kUnicodeEscapeDigits) return i;
      for (char c : digits) {
        if (hex_value(c) < 0) return i;
      }
    }
    i += 2;
  }
  return std::nullopt;
}

}  // namespace dravik::core::model
