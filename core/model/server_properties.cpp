/*
 * Keeps a properties text as a list of spans over one growing buffer, so a change touches only its
 * own line. Adopting a text cuts it into spans; lookups then scan those spans and split key from
 * value afresh on each call. An edit appends its text to the buffer and repoints or adds one span,
 * so views handed out before it may dangle. The set functions validate before they change
 * anything, and text() joins the spans again for the atomic write.
 */
#include "core/model/server_properties.hpp"

#include <sys/types.h>

#include <algorithm>

#include "core/fs/atomic_file.hpp"
#include "core/fs/bounded_read.hpp"
#include "core/model/java_properties.hpp"
#include "core/text/utf8.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::core::model {
namespace {

constexpr mode_t kPropertiesFileMode = 0644;
// Line records hold 32-bit offsets and 31-bit sizes; the text with its
// changed lines stays well below that.
constexpr std::size_t kMaxParsedBytes = (std::size_t{1} << 31) - 1;

// Compares ASCII ranges directly, so the locale has no say. Since '=', '#' and blanks are left
// out, a key that passes cannot be split in the wrong place or read as a comment when its line is
// parsed again.
bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Calls visit(line) for each line of `text`: split at "\n", a "\r" before it
// dropped, no empty line after a final line break.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  // Each round cuts off one line: "a\r\n\nb" gives "a", "" and "b", while "a\n" gives only "a",
  // because nothing is left after the break.
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    // Only a "\r" in front of a "\n" belongs to the line end; one that closes an unterminated last
    // line stays in the line.
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    visit(line);
  }
}

// The key and value `line` holds, as views into it.
std::optional<PropertyEntry> entry_of_line(std::string_view line, std::size_t number) {
  const std::string_view working = text::trim_view(line);
  if (working.empty() || working.front() == '#') return std::nullopt;
  const auto equals = working.find('=');
  // The first "=" separates, so "a=b=c" has the value "b=c". A line such as "=x" has no key and
  // counts as holding no entry.
  if (equals == std::string_view::npos || equals == 0) return std::nullopt;
  return PropertyEntry{text::trim_view(working.substr(0, equals)), text::trim_view(working.substr(equals + 1)),
                       number};
}

}  // namespace

std::string_view ServerProperties::line(std::size_t index) const {
  const Span span = lines_[index];
  return std::string_view(text_).substr(span.begin, span.size);
}

std::optional<PropertyEntry> ServerProperties::entry(std::size_t index) const {
  const std::string_view text = line(index);
  // A line written by a set function is not trimmed: "motd= hi" gives " hi" here, where the same
  // line read from a file gives "hi". The first "=" is the separator because a validated key
  // cannot contain one.
  if (lines_[index].as_set) {
    const auto equals = text.find('=');
    return PropertyEntry{text.substr(0, equals), text.substr(equals + 1), index};
  }
  return entry_of_line(text, index);
}

PropertyEntries ServerProperties::entries() const { return PropertyEntries(*this); }

std::map<std::string_view, std::string_view> ServerProperties::last_values() const {
  std::map<std::string_view, std::string_view> values;
  // Entries come in file order, so a later line overwrites an earlier one with the same key. The
  // map holds views into text_ and is subject to the same lifetime as entries.
  for (const auto& entry : entries()) values.insert_or_assign(entry.key, entry.value);
  return values;
}

std::optional<std::size_t> ServerProperties::last_line_of(std::string_view key) const {
  // The index is tested before it is lowered, so the body sees size - 1 down to 0 and an empty
  // file skips the loop without wrapping around.
  for (std::size_t i = lines_.size(); i-- > 0;) {
    const auto found = entry(i);
    if (found && found->key == key) return i;
  }
  return std::nullopt;
}

std::optional<std::string_view> ServerProperties::value(std::string_view key) const {
  const auto line = last_line_of(key);
  if (!line) return std::nullopt;
  // The dereference needs no check: last_line_of returns only lines for which entry() found a key.
  return entry(*line)->value;
}

// Appends the text and returns the span that covers it. The text a replaced line had before stays
// in text_ without a span, so the buffer grows with every change.
ServerProperties::Span ServerProperties::stored(std::string_view line, bool as_set) {
  // `line` may be a view into text_, which the append can move.
  const std::string copy(line);
  // The span must be built before the append, while text_.size() is still the offset at which the
  // copy will start.
  const Span span{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(copy.size()), as_set};
  text_ += copy;
  return span;
}

void ServerProperties::put_line(std::optional<std::size_t> index, std::string_view line, bool as_set) {
  if (index) {
    lines_[*index] = stored(line, as_set);
  } else {
    lines_.push_back(stored(line, as_set));
  }
}

// With as_set false the new line is parsed like one read from a file, so it may just as well be a
// comment or blank.
void ServerProperties::replace_line(std::size_t index, std::string_view line) { put_line(index, line, false); }

void ServerProperties::append_line(std::string_view line) { put_line(std::nullopt, line, false); }

// Line ends are not remembered: a file read as "a=1\r\nb=2\r\n" comes back as "a=1\nb=2".
std::string ServerProperties::text() const {
  // n lines need n - 1 separators, and the test for no lines keeps the subtraction from wrapping.
  // Lines of 3 and 4 bytes reserve 1 + 3 + 4 = 8.
  std::size_t size = lines_.empty() ? 0 : lines_.size() - 1;
  for (const Span span : lines_) size += span.size;
  std::string joined;
  joined.reserve(size);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += line(i);
  }
  return joined;
}

std::size_t ServerProperties::footprint_bytes() const {
  return text_.capacity() + lines_.capacity() * sizeof(Span);
}

bool operator==(const ServerProperties& a, const ServerProperties& b) {
  if (a.line_count() != b.line_count()) return false;
  for (std::size_t i = 0; i < a.line_count(); ++i) {
    // Comparing the lines alone is not enough: the same text "a= b" has the value " b" when set
    // and "b" when read.
    if (a.line(i) != b.line(i) || a.entry(i) != b.entry(i)) return false;
  }
  return true;
}

// Settling at once puts begin() on the first entry rather than on a leading comment. For end() the
// line is already line_count(), so nothing is read.
PropertyEntries::Iterator::Iterator(const ServerProperties* owner, std::size_t line) : owner_(owner), line_(line) {
  settle();
}

PropertyEntries::Iterator& PropertyEntries::Iterator::operator++() {
  ++line_;
  settle();
  return *this;
}

PropertyEntries::Iterator PropertyEntries::Iterator::operator++(int) {
  Iterator before = *this;
  ++*this;
  return before;
}

// When no entry is left, line_ stops at line_count() and so equals end(), as iterators compare by
// line alone. current_ then still holds the previous entry and must not be relied on.
void PropertyEntries::Iterator::settle() {
  for (; line_ < owner_->line_count(); ++line_) {
    if (auto found = owner_->entry(line_)) {
      current_ = *found;
      return;
    }
  }
}

ServerProperties adopt_server_properties(std::string&& text) {
  ServerProperties properties;
  // The cap equals the largest value a 31-bit size can hold, so even a text that is one single
  // line fits its span. The cut may fall in the middle of a line.
  if (text.size() > kMaxParsedBytes) text.resize(kMaxParsedBytes);
  properties.text_ = std::move(text);
  // Taken after the move, because a short string keeps its characters inside the object and they
  // change address with it.
  const char* const base = properties.text_.data();
  std::size_t count = 0;
  // A first pass counts the lines so that the records are allocated once, without the spare
  // capacity that growth would leave.
  for_each_line(properties.text_, [&](std::string_view) { ++count; });
  properties.lines_.reserve(count);
  for_each_line(properties.text_, [&](std::string_view line) {
    const auto begin = static_cast<std::uint32_t>(line.data() - base);
    properties.lines_.push_back(ServerProperties::Span{begin, static_cast<std::uint32_t>(line.size()), false});
  });
  // Spans store offsets instead of pointers, so they stay right when the object is moved or
  // copied.
  return properties;
}

// The text is cut before it is copied, so an oversized input never costs more than the cap.
ServerProperties parse_server_properties(std::string_view text) {
  return adopt_server_properties(std::string(text.substr(0, kMaxParsedBytes)));
}

// Reads forward and lets each match replace the one before, which leaves the last. The result is a
// view into the caller's text and is valid only as long as that is; the line number passed along
// is not used.
std::optional<std::string_view> last_property_value(std::string_view text, std::string_view key) {
  std::optional<std::string_view> value;
  for_each_line(text, [&](std::string_view line) {
    const auto found = entry_of_line(line, 0);
    if (found && found->key == key) value = found->value;
  });
  return value;
}

std::expected<std::string, std::error_code> read_server_properties_bytes(const std::filesystem::path& path) {
  // The file is the server's own: a link there (which could lead out of the
  // instance) is refused, and so is a FIFO, which would block the read.
  return fs::read_regular_file_no_follow(path, kMaxServerPropertiesBytes);
}

std::expected<ServerProperties, std::error_code> read_server_properties(const std::filesystem::path& path) {
  auto content = read_server_properties_bytes(path);
  if (!content) return std::unexpected(content.error());
  // Checked before adoption, so a ServerProperties returned from here holds only valid UTF-8 until
  // it is changed.
  if (!text::is_valid_utf8(*content)) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return adopt_server_properties(std::move(*content));
}

std::expected<void, std::string> validate_property_key(std::string_view key) {
  // Needs its own test, as all_of is true for an empty key.
  if (key.empty()) return std::unexpected(std::string("Property keys must not be empty."));
  if (!std::ranges::all_of(key, is_key_char)) {
    return std::unexpected("Property key \"" + std::string(key) +
                           "\" may only contain letters, digits, '.', '_' and '-'.");
  }
  return {};
}

std::expected<void, std::string> validate_property_value(std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(std::string("Property values must not contain line breaks."));
  }
  // An odd number of trailing backslashes escapes the line end, and the game
  // would read the next line as part of this value.
  const auto last_other = value.find_last_not_of('\\');
  const std::size_t trailing = value.size() - (last_other == std::string_view::npos ? 0 : last_other + 1);
  if (trailing % 2 == 1) {
    return std::unexpected(std::string("Property values must not end in a single backslash."));
  }
  return {};
}

std::expected<void, std::string> validate_property_entry(std::string_view key, std::string_view value) {
  if (auto valid = validate_property_key(key); !valid) return valid;
  if (auto valid = validate_property_value(value); !valid) return valid;
  if (find_malformed_unicode_escape(value)) {
    return std::unexpected("Property \"" + std::string(key) +
                           "\" holds a malformed \\uXXXX escape; the game could not read the file.");
  }
  return {};
}

// Other keys pass unchecked. The largest accepted number, 999999999, fits a signed 32-bit integer;
// signs are refused, so "-1" fails, while leading zeros pass. The set functions do not call this,
// so a caller who wants the check makes it separately.
std::expected<void, std::string> validate_numeric_property(std::string_view key, std::string_view value) {
  constexpr std::size_t kMaxDigits = 9;
  if (std::ranges::find(kNumericPropertyKeys, key) == kNumericPropertyKeys.end() || value.empty()) return {};
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const bool whole = value.size() <= kMaxDigits && std::ranges::all_of(value, digit);
  if (whole) return {};
  return std::unexpected(std::string(key) + " must be a whole number, not \"" + std::string(value) + "\".");
}

std::expected<void, std::string> set_server_property(ServerProperties& properties, std::string_view key,
                                                     std::string_view value) {
  if (auto valid = validate_property_entry(key, value); !valid) return valid;
  // An absent key gives nullopt, which makes put_line append. Only the last occurrence is
  // rewritten, since that is the one readers use.
  properties.put_line(properties.last_line_of(key), std::string(key) + "=" + std::string(value), true);
  return {};
}

std::expected<void, std::string> set_server_properties(ServerProperties& properties,
                                                       const std::map<std::string, std::string>& changes) {
  // All changes are checked in a loop of their own, so a refusal at the third one cannot leave the
  // first two applied.
  for (const auto& [key, value] : changes) {
    if (auto valid = validate_property_entry(key, value); !valid) return valid;
  }
  // The last line of each key, read from the end until every key is found.
  std::map<std::string_view, std::optional<std::size_t>> last_lines;
  // The map's keys are views into the strings of `changes`, which outlives it.
  for (const auto& [key, value] : changes) last_lines.emplace(key, std::nullopt);
  std::size_t missing = last_lines.size();
  for (std::size_t i = properties.line_count(); i-- > 0 && missing > 0;) {
    const auto found = properties.entry(i);
    if (!found) continue;
    const auto slot = last_lines.find(found->key);
    // Going backwards, the first hit for a key is its last occurrence; earlier lines with that key
    // are skipped and do not lower `missing` a second time.
    if (slot == last_lines.end() || slot->second) continue;
    slot->second = i;
    --missing;
  }
  // The line numbers found above stay right during this loop, because put_line replaces in place
  // or adds at the end. Keys still without a line are appended in key order.
  for (const auto& [key, value] : changes) properties.put_line(last_lines.at(key), key + "=" + value, true);
  return {};
}

// An empty last element yields a final line break: {"a", ""} becomes "a\n", while {"a"} becomes
// "a".
std::string join_text_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

std::expected<void, std::error_code> write_text_lines(const std::vector<std::string>& lines,
                                                      const std::filesystem::path& path) {
  return fs::write_file_atomic(path, join_text_lines(lines), kPropertiesFileMode);
}

std::expected<void, std::error_code> write_server_properties(const ServerProperties& properties,
                                                             const std::filesystem::path& path) {
  return fs::write_file_atomic(path, properties.text(), kPropertiesFileMode);
}

}  // namespace dravik::core::model
