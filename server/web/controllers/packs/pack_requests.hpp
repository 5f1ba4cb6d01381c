#pragma once

// The JSON body of the server-pack route. Free of the network layer, so the
// fuzz targets can read it.

#include <optional>
#include <string>
#include <vector>

#include "core/json/error.hpp"
#include "core/json/node.hpp"

namespace dravik::server::web::controllers::packs {

// {"filename": ..., "filenames": [...]}, both optional and nullable; other
// members are ignored, a member given twice refuses the body.
struct SetServerPackRequest {
  std::optional<std::string> filename;
  std::optional<std::vector<std::string>> filenames;
};

core::json::Result<SetServerPackRequest> read_set_server_pack_request(const core::json::Node& node);

// The resource packs to enforce: `filenames` when given (even empty), else
// the one `filename` when given (even ""), else none.
std::vector<std::string> server_pack_names(const SetServerPackRequest& request);

}  // namespace dravik::server::web::controllers::packs
