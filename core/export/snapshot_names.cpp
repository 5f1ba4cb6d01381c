/*
 * Builds snapshot file names from a time and a label, and takes them apart again. The first `_`
 * separates the two parts, which works because a decimal time contains none. The trip back is
 * lossy: sanitising maps many characters to `_` and parsing turns each `_` into a space, so "v1.2"
 * returns as "v1 2".
 */
#include "core/export/snapshot_names.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <fmt/format.h>

namespace dravik::core::export_ {
namespace {

constexpr std::string_view kJsonSuffix = ".json";
constexpr std::string_view kUnlabelled = "Snapshot";
// Leaves room for the rest: 20 characters for the longest signed 64-bit number, 1 for `_` and 5
// for ".json" make 226 bytes at most.
constexpr std::size_t kMaxLabelBytes = 200;

bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(c);
  // The letter and other number categories take in characters such as a Roman numeral sign or "½".
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// Rust's i64::from_str: an optional sign, then one or more digits.
std::int64_t parse_millis(std::string_view text) {
  // from_chars accepts a minus but no plus, so the plus is removed by hand. "+-5" has to be
  // refused here, or it would be read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return 0;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used: "12a" gives 0, as does a number too large for 64 bits.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

}  // namespace

std::string sanitize_snapshot_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(label.data());
  const auto length = static_cast<std::int32_t>(label.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // "Pre-Import v1.2" becomes "Pre-Import_v1_2". A negative `c` marks an ill-formed sequence and
    // ends up as `_`.
    if (c == '-' || (c >= 0 && is_alphanumeric(c))) {
      out.append(label.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      out += '_';
    }
  }
  return out;
}

std::string snapshot_file_name(std::int64_t created_at, std::string_view label) {
  // A long label is cut (at a character's start) so the name fits the file
  // system's 255 bytes; the label itself is kept whole in the listing.
  std::string part = sanitize_snapshot_label(label);
  if (part.size() > kMaxLabelBytes) {
    // `part[cut]` is the first byte to be dropped. If a two-byte letter fills bytes 199 and 200,
    // byte 200 is a continuation byte, so the cut moves back to 199 and the letter goes entirely.
    std::size_t cut = kMaxLabelBytes;
    while (cut > 0 && (static_cast<unsigned char>(part[cut]) & 0xC0) == 0x80) --cut;
    part.resize(cut);
  }
  return fmt::format("{}_{}{}", created_at, part, kJsonSuffix);
}

bool has_json_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot) == kJsonSuffix;
}

bool is_plain_snapshot_name(std::string_view name) {
  // The length 3 is given because the literal contains a NUL, at which a plain C string would end.
  return name.ends_with(kJsonSuffix) && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

SnapshotNameParts parse_snapshot_name(std::string_view name) {
  // The name must be at least as long as the suffix, or the subtraction wraps; callers check the
  // extension first.
  const std::string_view stem = name.substr(0, name.size() - kJsonSuffix.size());
  const auto underscore = stem.find('_');
  if (underscore == std::string_view::npos) return {parse_millis(stem), std::string(kUnlabelled)};
  std::string label(stem.substr(underscore + 1));
  for (char& c : label) {
    if (c == '_') c = ' ';
  }
  return {parse_millis(stem.substr(0, underscore)), std::move(label)};
}

}  // namespace dravik::core::export_
