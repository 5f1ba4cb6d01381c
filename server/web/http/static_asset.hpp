#pragma once

#include <span>
#include <string_view>

namespace dravik::server::web::http {

// One file of the browser client, held in the program's constant data.
struct StaticAsset {
  std::string_view path;  // the request path, compared byte for byte
  std::string_view content_type;
  std::string_view bytes;
};

// The client files the build embedded (web-client/build/asset_table.js).
std::span<const StaticAsset> embedded_client_assets();

}  // namespace dravik::server::web::http
