#pragma once

// TEMPORARY stand-in with the agreed signatures, replaced by the real unit
// when the mods area's contexts land.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/app_state.hpp"
#include "server/services/bom_store.hpp"
#include "server/services/mod_service_error.hpp"
#include "server/services/mods_context.hpp"
#include "server/web/routing/api_error.hpp"
#include "server/web/routing/route_request.hpp"

namespace dravik::server::web::controllers::mods {

std::expected<services::ModsContext, routing::ApiError> mods_context_for_instance(const AppState&, std::string_view id);
std::expected<std::shared_ptr<services::BomStore>, routing::ApiError> bom_context_for_instance(const AppState&,
                                                                                              std::string_view id);
std::optional<std::string> request_host_text(const routing::RouteRequest&);
std::shared_ptr<services::BomStore> resolve_active_instance(const AppState&, std::optional<std::string_view> host);
std::optional<std::filesystem::path> active_instance_dir(const AppState&, std::optional<std::string_view> host);
routing::ApiError mod_service_error_reply(const services::ModServiceError&);

}  // namespace dravik::server::web::controllers::mods
