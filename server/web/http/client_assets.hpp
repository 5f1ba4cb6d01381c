#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "server/web/routing/router_fallbacks.hpp"
#include "server/web/http/static_asset.hpp"

namespace dravik::server::web::http {

using namespace dravik::server::web::routing;

// Sent with every client file. No inline script and no evaluation of text
// as code (the page's template ships compiled); inline styles, images from
// the platforms over HTTPS, and the console's WebSockets are allowed.
inline constexpr std::string_view kClientCacheControl = "no-cache, must-revalidate";
inline constexpr std::string_view kClientContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https:; "
    "font-src 'self' data:; connect-src 'self' ws: wss:; frame-ancestors 'none'; base-uri 'self'; "
    "form-action 'self'; object-src 'none'";

// The entry of `table` whose path equals `path` byte for byte; "/" is
// "/index.html". Allocates nothing.
const StaticAsset* lookup_static_asset(std::span<const StaticAsset> table, std::string_view path);

// 200 with the asset's content type and the client's security headers; the
// body points at the asset's bytes.
Reply static_asset_reply(const StaticAsset& asset);

// The router's view of `table` (RootSettings::assets).
AssetServer client_asset_server(std::span<const StaticAsset> table);

}  // namespace dravik::server::web::http
