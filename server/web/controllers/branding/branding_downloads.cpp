/*
 * Picks an instance, opens its branding image and gathers what a response needs: descriptor, size,
 * content type and ETag. A step that fails ends the call with its own ApiError. On success the
 * open descriptor moves to the caller, who owns it from then on.
 */
#include "server/web/controllers/branding/branding_downloads.hpp"

#include <fmt/format.h>

#include "core/crypto/digest.hpp"
#include "server/services/branding/branding_files.hpp"
#include "server/web/controllers/branding/branding_folder.hpp"

namespace dravik::server::web::controllers::branding {

using namespace dravik::server::web::routing;

namespace {

constexpr std::string_view kNoInstances = "No server instances available";
// Used through fmt::runtime, so its placeholder is matched with the argument only when the message
// is built; a second {} would throw there.
constexpr std::string_view kNotConfigured = "Custom {} not configured";

}  // namespace

std::expected<BrandingDownload, ApiError> open_branding_download(const AppState& state,
                                                                 const std::optional<std::string>& id,
                                                                 services::BrandingKind kind) {
  std::string chosen;
  if (id) {
    chosen = *id;
  } else {
    const auto all = state.instances->list_instances();
    // Has to come before front(), which needs a non-empty list. An id passed in skips this lookup
    // and is first tried when the folder is asked for.
    if (all.empty()) return std::unexpected(ApiError::not_found(std::string(kNoInstances)));
    chosen = all.front().id;
  }
  auto folder = ensure_branding_dir(*state.instances, chosen);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto opened = services::open_branding_file(*folder, kind);
  if (!opened) {
    return std::unexpected(ApiError::not_found(fmt::format(fmt::runtime(kNotConfigured), services::kind_name(kind))));
  }
  // The tag is computed from the very descriptor that is sent, so it always
  // names the bytes the client gets.
  auto sha1 = core::crypto::hash_open_file(opened->fd.get(), core::crypto::DigestAlgorithm::sha1);
  if (!sha1) return std::unexpected(map_io_error(sha1.error()));
  return BrandingDownload{std::move(opened->fd), opened->size,
                          std::string(core::image::image_content_type(opened->format)),
                          fmt::format("W/\"{}\"", *sha1)};
}

}  // namespace dravik::server::web::controllers::branding
