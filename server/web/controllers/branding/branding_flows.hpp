#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "server/app_state.hpp"
#include "server/services/branding/branding_image_check.hpp"
#include "server/web/http/body_sink.hpp"
#include "server/web/routing/api_error.hpp"

namespace dravik::server::web::controllers::branding {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

// The folders an upload writes to, made before its body is read: the
// branding folder, and for an icon the server folder (server-icon.png).
struct UploadFolders {
  std::filesystem::path branding;
  std::filesystem::path server;  // empty for a banner
};

// The blocking steps of the branding endpoints, run on the workers. `user`
// is the signed-in caller named in the audit line.
std::expected<UploadFolders, ApiError> prepare_upload(const AppState& state, std::string_view id,
                                                      services::BrandingKind kind);

// Checks, stores and records the upload held in `file` (`received` bytes,
// at most the ceiling plus one); the reply object.
std::expected<nlohmann::json, ApiError> accept_upload(const AppState& state, std::string_view id,
                                                      services::BrandingKind kind, const UploadFolders& folders,
                                                      const TempFile* file, std::uint64_t received,
                                                      std::string_view user);

// Removes the kind's files (and server-icon.png with the icon), clears it
// from the manifest and saves it, re-signed, even when nothing was there.
std::expected<nlohmann::json, ApiError> remove_branding(const AppState& state, std::string_view id,
                                                        services::BrandingKind kind, std::string_view user);

// The seven-member query reply: the flags from the files, the rest from the
// manifest.
std::expected<nlohmann::ordered_json, ApiError> branding_query(const AppState& state, std::string_view id);

}  // namespace dravik::server::web::controllers::branding
