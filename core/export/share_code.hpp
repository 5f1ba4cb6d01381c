#pragma once

// Share codes: "dravik://setup/" + URL-safe Base64 (no padding) of the raw
// DEFLATE (level 9) of the compact manifest JSON.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/export/bill_of_materials.hpp"
#include "core/export/export_error.hpp"

namespace dravik::core::export_ {

inline constexpr std::string_view kShareCodePrefix = "dravik://setup/";
inline constexpr std::string_view kLegacyShareCodePrefix = "dravik://mods/";
// A code whose payload inflates beyond this is refused as invalid.
inline constexpr std::size_t kMaxShareCodePayload = std::size_t{16} << 20;

// Leaves out `signature`, `serverPublicKey` and the branding's digests.
std::expected<std::string, ExportError> encode_share_code(const BillOfMaterials& bom);

// Accepts the current and the older prefix, any "scheme://" prefix or none,
// white space anywhere, padded or unpadded URL-safe Base64 and padded
// standard Base64, and a plain (uncompressed) JSON payload. The manifest is
// returned as read (not de-duplicated, not re-signed).
std::expected<BillOfMaterials, ExportError> decode_share_code(std::string_view code);

}  // namespace dravik::core::export_
