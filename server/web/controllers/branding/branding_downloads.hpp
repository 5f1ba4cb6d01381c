#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs/confined_path.hpp"
#include "server/app_state.hpp"
#include "server/services/branding/branding_image_check.hpp"
#include "server/web/routing/api_error.hpp"

namespace dravik::server::web::controllers::branding {

using namespace dravik::server::web::routing;

inline constexpr std::string_view kBrandingCacheControl = "public, max-age=3600, stale-while-revalidate=86400";

// The image a download sends: the opened file, its size, its sniffed type
// and the weak ETag of exactly those bytes.
struct BrandingDownload {
  core::fs::OwnedFd fd;
  std::uint64_t size = 0;
  std::string content_type;
  std::string etag;  // W/"<sha1>"
};

// The current image of the kind of instance `id`, or of the first instance
// when none was resolved: 404 "No server instances available" without any,
// 404 "Custom {kind} not configured" without a file, 500 when the file
// cannot be hashed. Blocking.
std::expected<BrandingDownload, ApiError> open_branding_download(const AppState& state,
                                                                 const std::optional<std::string>& id,
                                                                 services::BrandingKind kind);

}  // namespace dravik::server::web::controllers::branding
