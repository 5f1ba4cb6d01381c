/*
 * Turns a manifest into a short text code and back. Encoding strips some fields from a copy,
 * writes compact JSON, deflates it and puts Base64 after the prefix. Decoding undoes these steps
 * in reverse and is more lenient: it tries several Base64 forms, and falls back to plain JSON when
 * inflating gives nothing usable. The step that fails decides which kind of ExportError the caller
 * gets.
 */
#include "core/export/share_code.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <fmt/format.h>

#include "core/export/bom_reader.hpp"
#include "core/export/bom_writer.hpp"
#include "core/export/raw_deflate.hpp"
#include "core/text/base64.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::core::export_ {
namespace {

constexpr int kShareCodeLevel = 9;
constexpr std::string_view kSchemeSeparator = "://";
constexpr std::string_view kEmptyCode = "Empty share code";
constexpr std::string_view kUndecodable = "Could not decompress share code payload";
constexpr std::string_view kTooLarge = "Share code payload is larger than 16 MiB when decompressed";

// Removes every Unicode White_Space character, wherever it stands, so codes
// broken over lines or pasted with spaces still decode. Ill-formed bytes
// stay (Base64 decoding refuses them).
std::string without_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // `c` is negative for an ill-formed sequence, which must not reach the property lookup.
    if (c >= 0 && u_isUWhiteSpace(c)) continue;
    // Copies the original bytes of the character, from `start` to where U8_NEXT moved `i`.
    out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

std::string_view without_prefix(std::string_view text) {
  // The known prefixes must be tested before the general "://" search, which would leave "setup/"
  // in front of the payload.
  if (text.starts_with(kShareCodePrefix)) return text.substr(kShareCodePrefix.size());
  if (text.starts_with(kLegacyShareCodePrefix)) return text.substr(kLegacyShareCodePrefix.size());
  // Neither Base64 alphabet contains a colon, so this can't cut into a bare payload.
  if (const auto at = text.find(kSchemeSeparator); at != std::string_view::npos) {
    return text.substr(at + kSchemeSeparator.size());
  }
  return text;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_base64_any(std::string_view text) {
  using text::Base64Alphabet;
  using text::Base64Padding;
  // The form written by `encode_share_code` comes first. The JSON text "{}" is "e30" unpadded and
  // "e30=" padded; the last entry serves codes that use `+` and `/`.
  static constexpr std::array<std::pair<Base64Alphabet, Base64Padding>, 3> kAttempts = {{
      {Base64Alphabet::url_safe, Base64Padding::unpadded},
      {Base64Alphabet::url_safe, Base64Padding::padded},
      {Base64Alphabet::standard, Base64Padding::padded},
  }};
  std::expected<std::vector<std::uint8_t>, std::string> decoded;
  for (const auto& [alphabet, padding] : kAttempts) {
    decoded = text::base64_decode(text, alphabet, padding);
    if (decoded) break;
  }
  // When all attempts fail, this holds the error of the last one, the padded standard alphabet.
  return decoded;
}

}  // namespace

std::expected<std::string, ExportError> encode_share_code(const BillOfMaterials& bom) {
  // The fields are removed from a clone, since `bom` belongs to the caller and is const.
  BillOfMaterials shared = clone_bom(bom);
  shared.signature.reset();
  shared.server_public_key.reset();
  // The digests are dropped only where branding exists; its other fields stay in the code.
  if (shared.branding) {
    shared.branding->icon_sha1.reset();
    shared.branding->banner_sha1.reset();
  }
  auto compressed = raw_deflate(write_bom_compact(shared), kShareCodeLevel);
  if (!compressed) return std::unexpected(ExportError::io(std::move(compressed.error())));
  return fmt::format("{}{}", kShareCodePrefix,
                     text::base64_encode(*compressed, text::Base64Alphabet::url_safe, text::Base64Padding::unpadded));
}

std::expected<BillOfMaterials, ExportError> decode_share_code(std::string_view code) {
  const std::string trimmed = text::trim(code);
  const std::string payload_text = without_white_space(without_prefix(trimmed));
  // Tested after the prefix is gone, so a prefix with nothing behind it counts as empty too.
  if (payload_text.empty()) return std::unexpected(ExportError::invalid_format(std::string(kEmptyCode)));

  auto payload = decode_base64_any(payload_text);
  if (!payload) return std::unexpected(ExportError::base64(std::move(payload.error())));

  auto inflated = raw_inflate(*payload, kMaxShareCodePayload);
  // Must come before the fallback, or an oversized payload would be parsed as plain JSON and
  // reported as undecodable.
  if (!inflated && inflated.error() == InflateFailure::too_large) {
    return std::unexpected(ExportError::invalid_format(std::string(kTooLarge)));
  }
  // Once inflating has given text, the choice is made: a parse error is returned as a JSON error
  // and the plain form is not tried. An empty result goes on to the fallback like a failed one.
  if (inflated && !inflated->empty()) {
    auto bom = parse_bom_json(*inflated);
    if (!bom) return std::unexpected(ExportError::json(std::move(bom.error().message)));
    return std::move(*bom);
  }
  // Not a DEFLATE stream: the payload may be plain manifest JSON.
  const std::string_view plain(reinterpret_cast<const char*>(payload->data()), payload->size());
  auto bom = parse_bom_json(plain);
  // Neither form fitted, so the parser's message about the raw bytes is replaced by a general one.
  if (!bom) return std::unexpected(ExportError::invalid_format(std::string(kUndecodable)));
  return std::move(*bom);
}

}  // namespace dravik::core::export_
