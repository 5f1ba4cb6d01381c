/*
 * Answers requests for the client's files from a table searched by exact path. client_asset_server
 * wraps lookup and reply in one callable, which returns nothing for an unknown path and so leaves
 * that answer to its caller.
 */
#include "server/web/http/client_assets.hpp"

#include <boost/beast/http/field.hpp>

namespace dravik::server::web::http {

using namespace dravik::server::web::routing;

namespace {
constexpr std::string_view kRootPath = "/";
constexpr std::string_view kIndexPath = "/index.html";
}  // namespace

const StaticAsset* lookup_static_asset(std::span<const StaticAsset> table, std::string_view path) {
  if (path == kRootPath) path = kIndexPath;
  for (const auto& asset : table) {
    // The pointer refers into the table's own storage and is valid only as long as that is.
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

Reply static_asset_reply(const StaticAsset& asset) {
  namespace http = boost::beast::http;
  // Beast writes HTTP/1.1 as 11.
  Response head{http::status::ok, 11};
  head.set(http::field::content_type, asset.content_type);
  head.set(http::field::cache_control, kClientCacheControl);
  head.set("X-Content-Type-Options", "nosniff");
  head.set("X-Frame-Options", "DENY");
  head.set("Referrer-Policy", "no-referrer");
  head.set("Content-Security-Policy", kClientContentSecurityPolicy);
  return Reply::with_constant_body(std::move(head), asset.bytes);
}

AssetServer client_asset_server(std::span<const StaticAsset> table) {
  // The capture copies the span, not the entries, so the table must outlive the returned server.
  return [table](std::string_view path) -> std::optional<Reply> {
    const StaticAsset* asset = lookup_static_asset(table, path);
    if (asset == nullptr) return std::nullopt;
    return static_asset_reply(*asset);
  };
}

}  // namespace dravik::server::web::http
