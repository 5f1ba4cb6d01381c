/*
 * Turns a query string into typed values in the caller's variables. required and optional only
 * record a field with its target pointer; the text is read when finish walks it, decodes the
 * pairs, matches their keys to the declared fields and has store check and write each value. A
 * problem in a declared field ends the walk at once, and targets written before it keep their new
 * values.
 */
#include "server/web/http/query_reader.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/text/utf8.hpp"

namespace dravik::server::web::http {
namespace {

constexpr std::string_view kNotBoolean = "provided string was not `true` or `false`";

constexpr std::string_view kEmptyInteger = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Digits of a negative number are subtracted instead of added, so -2147483648 is reached directly,
// although 2147483648 would not fit.
std::expected<std::int32_t, std::string_view> parse_query_int32(std::string_view text) {
  if (text.empty()) return std::unexpected(kEmptyInteger);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    // A sign with nothing after it counts as an invalid digit, not as an empty integer.
    if (text.empty()) return std::unexpected(kInvalidDigit);
  }
  // Digits are taken left to right, so an overflow before a bad digit is
  // reported as the overflow.
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(kInvalidDigit);
    // The range is checked after each digit, so the 64-bit value cannot overflow however long the
    // text is.
    value = value * 10 + (negative ? -(c - '0') : c - '0');
    if (value > std::numeric_limits<std::int32_t>::max()) return std::unexpected(kTooLarge);
    if (value < std::numeric_limits<std::int32_t>::min()) return std::unexpected(kTooSmall);
  }
  return static_cast<std::int32_t>(value);
}

std::string decode_form_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
      continue;
    }
    // Two more characters must follow the percent sign. If they are not both hex digits, only the
    // "%" is copied and reading goes on right after it, so "%%41" becomes "%A".
    if (c == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

QueryReader& QueryReader::required(std::string_view key, std::string& out) {
  return declare({.key = key, .required = true, .text = &out});
}

QueryReader& QueryReader::optional(std::string_view key, std::optional<std::string>& out) {
  // Clears an old value at declaration, so an absent key leaves the target empty after finish.
  out.reset();
  return declare({.key = key, .required = false, .optional_text = &out});
}

QueryReader& QueryReader::required(std::string_view key, bool& out) {
  return declare({.key = key, .required = true, .flag = &out});
}

QueryReader& QueryReader::optional(std::string_view key, std::optional<bool>& out) {
  out.reset();
  return declare({.key = key, .required = false, .optional_flag = &out});
}

QueryReader& QueryReader::required(std::string_view key, std::int32_t& out) {
  return declare({.key = key, .required = true, .integer = &out});
}

QueryReader& QueryReader::optional(std::string_view key, std::optional<std::int32_t>& out) {
  out.reset();
  return declare({.key = key, .required = false, .optional_integer = &out});
}

QueryReader& QueryReader::declare(Field field) {
  fields_.push_back(field);
  return *this;
}

std::expected<void, std::string> QueryReader::store(Field& field, std::string value) {
  // Comes before the type checks, so a boolean or integer field with broken bytes is reported as
  // invalid UTF-8. Text under undeclared keys never gets here.
  if (!core::text::is_valid_utf8(value)) return std::unexpected(fmt::format("invalid UTF-8 in field `{}`", field.key));
  if (field.flag != nullptr || field.optional_flag != nullptr) {
    if (value != "true" && value != "false") return std::unexpected(std::string(kNotBoolean));
    const bool flag = value == "true";
    if (field.flag != nullptr) *field.flag = flag;
    if (field.optional_flag != nullptr) *field.optional_flag = flag;
    return {};
  }
  if (field.integer != nullptr || field.optional_integer != nullptr) {
    const auto number = parse_query_int32(value);
    if (!number) return std::unexpected(std::string(number.error()));
    if (field.integer != nullptr) *field.integer = *number;
    if (field.optional_integer != nullptr) *field.optional_integer = *number;
    return {};
  }
  if (field.text != nullptr) *field.text = std::move(value);
  if (field.optional_text != nullptr) *field.optional_text = std::move(value);
  return {};
}

// Meant to run once: the seen marks are not reset, so a second run would report a declared key in
// the text as a duplicate.
std::expected<void, std::string> QueryReader::finish() {
  std::string_view rest = query_;
  while (!rest.empty()) {
    const std::size_t end = rest.find('&');
    const std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // Skips the gaps left by "&&" or by an "&" at either end.
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    // Keys are compared after decoding, so "%61=1" sets the field a.
    const std::string key = decode_form_component(pair.substr(0, equals));
    for (Field& field : fields_) {
      if (field.key != key) continue;
      if (field.seen) return std::unexpected(fmt::format("duplicate field `{}`", field.key));
      field.seen = true;
      // A key without "=" has an empty value, which a string field accepts and a boolean or
      // integer field refuses. Only the first "=" splits, so "a=b=c" gives a the value "b=c".
      const std::string_view raw = equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
      if (auto stored = store(field, decode_form_component(raw)); !stored) return stored;
      break;
    }
  }
  for (const Field& field : fields_) {
    if (field.required && !field.seen) return std::unexpected(fmt::format("missing field `{}`", field.key));
  }
  return {};
}

}  // namespace dravik::server::web::http
