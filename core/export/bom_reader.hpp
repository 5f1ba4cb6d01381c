#pragma once

// Strict readers of the manifest and its records. Every record is read with
// serde's rules and messages ("missing field `x`", "duplicate field `x`",
// "invalid type: ..., expected struct ModEntry", "unknown variant ...");
// unknown members are skipped; a record may also be given as a JSON array of
// its members in declaration order. Errors read from text end with
// " at line L column C".

#include <optional>
#include <string_view>

#include "core/export/bill_of_materials.hpp"
#include "core/json/error.hpp"
#include "core/json/node.hpp"

namespace dravik::core::export_ {

// The manifest file / share-code payload / snapshot reader: one JSON value
// with only whitespace around it.
json::Result<BillOfMaterials> parse_bom_json(std::string_view text);

// Record readers for values already parsed (request bodies).
json::Result<BillOfMaterials> deserialize_bill_of_materials(const json::Node& node);
json::Result<ModEntry> deserialize_mod_entry(const json::Node& node);
json::Result<PackEntry> deserialize_pack_entry(const json::Node& node);
json::Result<ConfigFileEntry> deserialize_config_file_entry(const json::Node& node);
json::Result<ServerBranding> deserialize_server_branding(const json::Node& node);
json::Result<ModLoaderInfo> deserialize_mod_loader_info(const json::Node& node);
// null gives none; anything else is read by deserialize_mod_loader_info.
json::Result<std::optional<ModLoaderInfo>> deserialize_opt_mod_loader_info(const json::Node& node);
// "both" / "client" / "server", or the one-member object {"client": null}.
json::Result<ModSide> deserialize_mod_side(const json::Node& node);

}  // namespace dravik::core::export_
