/*
 * Publishes an uploaded icon or banner, removes it again and reports what an instance has.
 * Branding lives in two places: the image file in the branding folder, and its SHA-1 and URL in
 * the bill of materials. Uploads and removals change the file first and the record second, and
 * branding_query reads both. prepare_upload must run before accept_upload, since it finds the
 * folders the latter writes to; an icon also gets a copy in the server folder.
 */
#include "server/web/controllers/branding/branding_flows.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "server/audit/audit_actions.hpp"
#include "server/services/branding/branding_files.hpp"
#include "server/services/manifest/branding_bom_operations.hpp"
#include "server/web/controllers/branding/branding_folder.hpp"
#include "server/web/controllers/instances/client_sync_context.hpp"
#include "server/web/controllers/instances/instance_paths.hpp"

namespace dravik::server::web::controllers::branding {

using namespace dravik::server::web::controllers::instances;

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace {

using services::BrandingKind;

constexpr std::string_view kNoIcon = "No icon file provided";
constexpr std::string_view kNoBanner = "No banner file provided";
// The audit texts are filled through fmt::runtime, so their placeholders are matched only at run
// time. One {} more than the call supplies would throw after the change has already been made.
constexpr std::string_view kIconAudit = "Updated server icon for instance '{}'";
constexpr std::string_view kBannerAudit = "Updated server banner for instance '{}' (animated: {})";
constexpr std::string_view kIconRemovedAudit = "Removed server icon for instance '{}'";
constexpr std::string_view kBannerRemovedAudit = "Removed server banner for instance '{}'";

// The path launchers download a kind from; with a SHA-1 as its version.
std::string image_url(BrandingKind kind, const std::optional<std::string>& sha1) {
  std::string url = fmt::format("/files/branding/{}", services::kind_name(kind));
  // A changed image gets a changed URL, so a cached answer for the old one is not shown in its
  // place. Without a SHA-1 the plain path is returned, even when no image exists.
  if (sha1) url += "?v=" + *sha1;
  return url;
}

// Reads exactly `size` bytes from the start of the file. pread takes its own offset, so it does
// not matter where writing the upload left the descriptor's position.
std::expected<std::string, ApiError> read_upload(const TempFile& file, std::uint64_t size) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    // One call may deliver less than asked: with 100 bytes wanted and 60 read, the next asks for
    // 40 at offset 60.
    const ssize_t got = ::pread(file.fd(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended before `size` bytes. That sets no errno, so EIO is reported in its
    // place.
    if (got <= 0) return std::unexpected(map_io_error(std::error_code(got < 0 ? errno : EIO, std::generic_category())));
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

std::expected<void, ApiError> record_upload(const AppState& state, std::string_view id, BrandingKind kind,
                                            const std::string& sha1, bool animated) {
  auto context = sync_context_for_instance_id(state, id);
  if (!context) return std::unexpected(std::move(context.error()));
  const std::string url = image_url(kind, sha1);
  // An icon's record has no animated flag, so `animated` counts only for a banner.
  auto saved = kind == BrandingKind::icon ? services::set_branding_icon(*context->bom, sha1, url)
                                          : services::set_branding_banner(*context->bom, sha1, url, animated);
  if (!saved) return std::unexpected(ApiError::internal(saved.error().message));
  return {};
}

}  // namespace

std::expected<UploadFolders, ApiError> prepare_upload(const AppState& state, std::string_view id, BrandingKind kind) {
  auto folder = ensure_branding_dir(*state.instances, id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  UploadFolders folders{std::move(*folder), {}};
  // Only an icon is also written to the server folder. For a banner `server` stays empty and must
  // not be used as a path.
  if (kind == BrandingKind::icon) {
    auto server = resolve_instance_server_dir(state, id);
    if (!server) return std::unexpected(std::move(server.error()));
    folders.server = std::move(*server);
  }
  return folders;
}

std::expected<nlohmann::json, ApiError> accept_upload(const AppState& state, std::string_view id, BrandingKind kind,
                                                      const UploadFolders& folders, const TempFile* file,
                                                      std::uint64_t received, std::string_view user) {
  // A null file is allowed and treated like an empty upload; the dereference further down relies
  // on this check.
  if (file == nullptr || received == 0) {
    return std::unexpected(ApiError::bad_request(std::string(kind == BrandingKind::icon ? kNoIcon : kNoBanner)));
  }
  // The size is refused before the upload is read into memory.
  if (auto refused = services::check_branding_size(kind, received)) {
    return std::unexpected(ApiError::bad_request(std::move(*refused)));
  }
  auto bytes = read_upload(*file, received);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto image = services::check_branding_image(kind, *bytes, *state.image_decodes);
  // Busy says something about the server, not the image: 503 invites the same upload again later,
  // where 400 would call the image bad.
  if (!image && image.error().busy) return std::unexpected(ApiError::service_unavailable(image.error().message));
  if (!image) return std::unexpected(ApiError::bad_request(std::move(image.error().message)));

  // Stores the very bytes that were checked, not a second read of the temp file, so the two cannot
  // differ.
  auto sha1 = services::store_branding_file(folders.branding, kind, image->format, *bytes);
  if (!sha1) return std::unexpected(map_io_error(sha1.error()));
  // Best effort: the result is dropped, so a failed copy does not fail the upload. The target
  // folder is filled in for icons only.
  if (image->server_icon) (void)services::write_server_icon(folders.server, *image->server_icon);
  // Recorded after the file is stored, so the bill of materials never gets the SHA-1 of an image
  // that could not be written.
  if (auto recorded = record_upload(state, id, kind, *sha1, image->animated); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }

  nlohmann::json reply{{"format", core::image::image_extension(image->format)},
                       {"sha1", *sha1},
                       {"success", true},
                       {"url", image_url(kind, *sha1)}};
  if (kind == BrandingKind::icon) {
    audit::append_audit_entry(*state.audit, user, audit::kBrandingIconUpload, fmt::format(fmt::runtime(kIconAudit), id));
  } else {
    // nlohmann::json sorts members by name, so this one appears between "format" and "sha1"
    // although it is added last.
    reply["isAnimated"] = image->animated;
    audit::append_audit_entry(*state.audit, user, audit::kBrandingBannerUpload,
                              fmt::format(fmt::runtime(kBannerAudit), id, image->animated));
  }
  return reply;
}

std::expected<nlohmann::json, ApiError> remove_branding(const AppState& state, std::string_view id, BrandingKind kind,
                                                        std::string_view user) {
  auto folders = prepare_upload(state, id, kind);
  if (!folders) return std::unexpected(std::move(folders.error()));
  services::remove_branding_files(folders->branding, kind);
  if (kind == BrandingKind::icon) {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, and the code is ignored: a server
    // folder that has no icon is no reason to refuse the removal.
    std::filesystem::remove(folders->server / services::kServerIconFile, ignored);
  }
  auto context = sync_context_for_instance_id(state, id);
  if (!context) return std::unexpected(std::move(context.error()));
  // Chosen once as a function pointer, which the lambda below captures by value.
  auto clear = kind == BrandingKind::icon ? services::clear_branding_icon : services::clear_branding_banner;
  // Saved even when nothing changed, so the manifest is re-signed.
  auto saved = context->bom->update([clear](services::BillOfMaterials& bom) {
    clear(bom);
    return true;
  });
  if (!saved) return std::unexpected(ApiError::internal(saved.error()));
  // Comes last, so a removal whose record could not be saved leaves no audit entry.
  audit::append_audit_entry(*state.audit, user,
                            kind == BrandingKind::icon ? audit::kBrandingIconRemove : audit::kBrandingBannerRemove,
                            fmt::format(fmt::runtime(kind == BrandingKind::icon ? kIconRemovedAudit : kBannerRemovedAudit), id));
  return nlohmann::json{{"success", true}};
}

std::expected<nlohmann::ordered_json, ApiError> branding_query(const AppState& state, std::string_view id) {
  auto folder = ensure_branding_dir(*state.instances, id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto context = sync_context_for_instance_id(state, id);
  if (!context) return std::unexpected(std::move(context.error()));
  auto bom = context->bom->current();
  if (!bom) return std::unexpected(ApiError::internal(bom.error()));
  // No branding record counts as an empty one, so such an instance still gets a full answer, with
  // null hashes and URLs without a version.
  const core::export_::ServerBranding branding = bom->branding.value_or(core::export_::ServerBranding{});
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  // ordered_json keeps members in the order they are assigned, so the order of these lines is the
  // order in the answer.
  nlohmann::ordered_json reply;
  // Presence comes from the folder, hashes from the bill of materials. The two can differ, for
  // example while an upload is stored but not yet recorded.
  reply["hasIcon"] = services::open_branding_file(*folder, BrandingKind::icon).has_value();
  reply["hasBanner"] = services::open_branding_file(*folder, BrandingKind::banner).has_value();
  reply["bannerIsAnimated"] = branding.banner_is_animated;
  reply["iconSha1"] = text_or_null(branding.icon_sha1);
  reply["bannerSha1"] = text_or_null(branding.banner_sha1);
  reply["iconUrl"] = image_url(BrandingKind::icon, branding.icon_sha1);
  reply["bannerUrl"] = image_url(BrandingKind::banner, branding.banner_sha1);
  return reply;
}

}  // namespace dravik::server::web::controllers::branding
