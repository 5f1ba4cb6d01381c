/*
 * Reduces a requested file name to one plain ASCII component with the right extension. Both
 * sanitizers run the same steps in order: reject empty input, clean the last path component, check
 * its length, fill in a name if nothing is left, fix the extension, and last rename reserved
 * device names. Mods and packs differ in the extension and in the prefix of a generated name.
 */
#include "core/export/filenames.hpp"

#include <unicode/utf8.h>

#include <array>
#include <cstdint>

#include "core/text/case.hpp"
#include "core/util/uuid.hpp"

namespace dravik::core::export_ {
namespace {

constexpr std::array<std::string_view, 22> kReservedDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
constexpr std::size_t kRandomPartLength = 8;

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Only `name` is lowered, so `suffix` must be given in lower case.
bool ends_with_ignoring_ascii_case(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && text::ascii_lower(name.substr(name.size() - suffix.size())) == suffix;
}

bool is_kept(UChar32 c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// The last component (either separator), with every character outside
// [A-Za-z0-9._-] replaced by one `_` (an ill-formed UTF-8 sequence counts as
// one character).
std::string safe_base_name(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  // A name that ends in a separator, such as "mods/", leaves an empty base; the sanitizers then
  // generate a name.
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::string out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(base.data());
  const auto length = static_cast<std::int32_t>(base.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    // U8_NEXT moves `i` past a whole character and sets `c` negative for an ill-formed sequence,
    // which is_kept rejects. A two-byte "é" thus becomes a single `_`.
    U8_NEXT(bytes, i, length, c);
    out += is_kept(c) ? static_cast<char>(c) : '_';
  }
  return out;
}

// The first characters of a fresh random UUID's 32 hex digits.
std::string random_part() { return util::uuid_v4().substr(0, kRandomPartLength); }

// `name` always ends in `extension` (any case) here.
std::string unless_device_name(std::string name, std::string_view extension) {
  // The stem is upper-cased for the table lookup only: "con.jar" gives "CON" and comes back as
  // "file_con.jar", with its own case kept.
  const std::string stem = ascii_upper(std::string_view(name).substr(0, name.size() - extension.size()));
  if (is_reserved_device_name(stem)) return "file_" + name;
  return name;
}

}  // namespace

bool is_reserved_device_name(std::string_view stem) {
  for (const std::string_view reserved : kReservedDeviceNames) {
    if (stem == reserved) return true;
  }
  return false;
}

std::expected<std::string, std::string> sanitize_mod_filename(std::string_view name) {
  if (name.empty()) return std::unexpected(std::string(kFilenameRequired));
  std::string safe = safe_base_name(name);
  // The limit applies before an extension is added, so a 200-byte name without one passes and ends
  // up at 204 bytes.
  if (safe.size() > kMaxFilenameBytes) return std::unexpected(std::string(kFilenameTooLong));
  if (safe.empty()) safe = "mod-" + random_part() + ".jar";
  // Another extension is kept and extended: "foo.zip" becomes "foo.zip.jar".
  if (!ends_with_ignoring_ascii_case(safe, ".jar")) safe += ".jar";
  return unless_device_name(std::move(safe), ".jar");
}

std::expected<std::string, std::string> sanitize_pack_filename(std::string_view name) {
  if (name.empty()) return std::unexpected(std::string(kFilenameRequired));
  std::string safe = safe_base_name(name);
  if (safe.size() > kMaxFilenameBytes) return std::unexpected(std::string(kFilenameTooLong));
  if (safe.empty()) safe = "pack-" + random_part() + ".zip";
  // Replaces the four characters of ".jar" so that the next check finds ".zip" and adds nothing:
  // "Shader.JAR" becomes "Shader.zip".
  if (ends_with_ignoring_ascii_case(safe, ".jar")) safe = safe.substr(0, safe.size() - 4) + ".zip";
  if (!ends_with_ignoring_ascii_case(safe, ".zip")) safe += ".zip";
  return unless_device_name(std::move(safe), ".zip");
}

}  // namespace dravik::core::export_
