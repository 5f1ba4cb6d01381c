#include "server/web/controllers/mods/mod_contexts.hpp"

#include "core/model/instance_id.hpp"
#include "server/services/resolver/instance_resolver.hpp"
#include "server/web/controllers/instances/client_sync_context.hpp"
#include "server/web/controllers/launcher/launcher_host.hpp"

namespace dravik::server::web::controllers::mods {

using routing::ApiError;

std::expected<services::ModsContext, ApiError> mods_context_for_instance(const AppState& state, std::string_view id) {
  auto context = instances::sync_context_for_instance_id(state, id);
  if (!context) return std::unexpected(std::move(context.error()));
  return context->mods;
}

std::expected<std::shared_ptr<services::BomStore>, ApiError> bom_context_for_instance(const AppState& state,
                                                                                     std::string_view id) {
  auto context = instances::sync_context_for_instance_id(state, id);
  if (!context) return std::unexpected(std::move(context.error()));
  return context->bom;
}

std::optional<std::string> request_host_text(const routing::RouteRequest& request) {
  return launcher::launcher_host(request.message);
}

namespace {
std::optional<core::model::InstanceConfig> chosen(const AppState& state, std::optional<std::string_view> host) {
  auto found = services::resolver::resolve_instance_from_host(*state.config, *state.instances, host);
  if (!found) found = state.instances->active_instance();
  return found;
}
}  // namespace

std::shared_ptr<services::BomStore> resolve_active_instance(const AppState& state,
                                                           std::optional<std::string_view> host) {
  auto found = chosen(state, host);
  if (!found) return state.bom;
  return instances::client_sync_context(state, *found).bom;
}

std::optional<std::filesystem::path> active_instance_dir(const AppState& state, std::optional<std::string_view> host) {
  auto found = chosen(state, host);
  if (!found) return std::nullopt;
  return core::model::instance_folder(state.instances->instances_dir(), found->id);
}

ApiError mod_service_error_reply(const services::ModServiceError& error) {
  switch (error.kind) {
    case services::ModServiceError::Kind::BadRequest: return ApiError::bad_request(error.message);
    case services::ModServiceError::Kind::Io: return ApiError::internal(error.message);
    case services::ModServiceError::Kind::Upstream: return ApiError::bad_gateway(error.message);
  }
  return ApiError::internal(error.message);
}

}  // namespace dravik::server::web::controllers::mods
