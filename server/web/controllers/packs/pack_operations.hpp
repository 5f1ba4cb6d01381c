#pragma once

// The blocking work of the shader and resource pack routes of one instance:
// each call looks the instance up, does its work and gives the answer's JSON.
// Run them on the worker pool.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "server/app_state.hpp"
#include "server/services/file_helpers/incoming_file.hpp"
#include "server/services/packs/pack_import.hpp"
#include "server/services/packs/packs_context.hpp"
#include "server/web/controllers/mods/install_request.hpp"
#include "server/web/routing/api_error.hpp"

namespace dravik::server::web::controllers::packs {

using namespace dravik::server::web::routing;

inline constexpr std::string_view kPackNotFound = "Pack not found";

// The kind's folder, route segment and listing member.
std::string_view pack_list_name(services::PackKind kind);

// {"shaderpacks" | "resourcepacks": [views]}: the manifest's rows in order,
// after their missing metadata was filled from the files where it could be.
std::expected<nlohmann::json, ApiError> list_instance_packs(const AppState& state, std::string_view id,
                                                            services::PackKind kind);

// Removes the file and rows of the safe name: 404 "Pack not found" when
// neither existed, 400 for a refused name, 500 when removal or save failed.
std::expected<void, ApiError> delete_instance_pack(const AppState& state, std::string_view id,
                                                   std::string_view filename, services::PackKind kind);

// {"serverResourcePack": first view or null, "serverResourcePacks": [views]}.
std::expected<nlohmann::json, ApiError> server_packs_of_instance(const AppState& state, std::string_view id);

// Enforces exactly `names` (byte for byte; unknown names skipped) and
// answers as server_packs_of_instance with "success": true. 500 when the
// manifest could not be saved.
std::expected<nlohmann::json, ApiError> set_instance_server_packs(const AppState& state, std::string_view id,
                                                                  const std::vector<std::string>& names);

// The pack view of a pack installed from a platform or an address.
std::expected<nlohmann::json, ApiError> install_instance_pack(const AppState& state, std::string_view id,
                                                              const mods::InstallRequest& request,
                                                              services::PackKind kind);

// The pack view of an uploaded file, checked and recorded.
std::expected<nlohmann::json, ApiError> record_uploaded_pack(const services::PacksContext& packs,
                                                             services::PackKind kind, services::IncomingFile upload,
                                                             std::string_view filename,
                                                             const services::PackImportMeta& meta);

}  // namespace dravik::server::web::controllers::packs
