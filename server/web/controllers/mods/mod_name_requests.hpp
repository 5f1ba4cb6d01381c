#pragma once

// The JSON bodies of the mod removal, enabling and side routes. Free of the
// network layer, so the fuzz targets can read them.

#include <string>
#include <vector>

#include "core/export/bill_of_materials.hpp"
#include "core/json/error.hpp"
#include "core/json/node.hpp"

namespace dravik::server::web::controllers::mods {

// {"filenames": [...]}: the names in the order they are handled; absent is
// an empty list, other members are ignored.
struct ModFilenamesRequest {
  std::vector<std::string> filenames;
};

// {"side": "both" | "client" | "server"}, exactly so.
struct SetSideBody {
  core::export_::ModSide side = core::export_::ModSide::both;
};

core::json::Result<ModFilenamesRequest> read_mod_filenames_request(const core::json::Node& node);
core::json::Result<SetSideBody> read_set_side_body(const core::json::Node& node);

}  // namespace dravik::server::web::controllers::mods
