/*
 * Finds the instance a request works on and hands out the mods, packs or manifest context that
 * belongs to it. The context lookups by id can fail with an API error, while those by host fall
 * back to the active instance and then to the legacy contexts in the application state, so they
 * have an answer for any host. route_target takes the choice between the two forms from the
 * request, and mods_context_of acts on it later. The remaining functions pick the enforced
 * resource packs out of the manifest and turn service errors into HTTP replies.
 */
#include "server/web/controllers/mods/mod_contexts.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/model/instance_id.hpp"
#include "server/config/overrides.hpp"
#include "server/services/resolver/instance_resolver.hpp"
#include "server/web/controllers/instances/client_sync_context.hpp"
#include "server/web/controllers/launcher/launcher_host.hpp"

namespace dravik::server::web::controllers::mods {

using namespace dravik::server::web::routing;
using controllers::instances::ClientSyncContext;

namespace {

// The CurseForge key as the settings hold it now, and a client built from it.
// The start-up client is kept while the key is unchanged.
struct FreshKey {
  std::string key;
  std::shared_ptr<const core::api::curseforge::Client> client;
};

// Compares the key the settings give now with the one stored in the state. The state is not
// updated, so while the two differ each call builds another client.
FreshKey fresh_curseforge_key(const AppState& state) {
  FreshKey fresh{.key = config::resolve_curseforge_api_key(*state.config), .client = state.curseforge};
  // A state without a client gets one here even when the key is unchanged, so the result always
  // holds a client.
  if (fresh.key != state.curseforge_api_key || !fresh.client) {
    auto options = core::api::curseforge::Client::default_options();
    // The new client starts from the default options; the CA setting is the one thing carried over
    // from the outgoing options.
    options.ca_info = state.outgoing_options.ca_info;
    fresh.client = std::make_shared<const core::api::curseforge::Client>(fresh.key, std::move(options));
  }
  return fresh;
}

// Empty only when the host matches no instance and none is active.
std::optional<core::model::InstanceConfig> instance_of_request(const AppState& state,
                                                               std::optional<std::string_view> host) {
  auto found = services::resolver::resolve_instance_from_host(*state.config, *state.instances, host);
  if (!found) found = state.instances->active_instance();
  return found;
}

// `context` with the CurseForge key read afresh.
template <class Context>
Context with_fresh_key(Context context, const AppState& state) {
  // Key and client are replaced together: callers test the key text for emptiness and then send
  // through the client, so the two have to stay a pair.
  auto fresh = fresh_curseforge_key(state);
  context.curseforge_api_key = std::move(fresh.key);
  context.curseforge = std::move(fresh.client);
  return context;
}

}  // namespace

std::expected<services::ModsContext, ApiError> mods_context_for_instance(const AppState& state, std::string_view id) {
  auto context = controllers::instances::sync_context_for_instance_id(state, id);
  if (!context) return std::unexpected(std::move(context.error()));
  return with_fresh_key(std::move(context->mods), state);
}

std::expected<services::PacksContext, ApiError> packs_context_for_instance(const AppState& state, std::string_view id) {
  auto context = controllers::instances::sync_context_for_instance_id(state, id);
  if (!context) return std::unexpected(std::move(context.error()));
  return with_fresh_key(std::move(context->packs), state);
}

std::expected<std::shared_ptr<services::BomStore>, ApiError> bom_context_for_instance(const AppState& state,
                                                                                      std::string_view id) {
  auto context = controllers::instances::sync_context_for_instance_id(state, id);
  if (!context) return std::unexpected(std::move(context.error()));
  return std::move(context->bom);
}

std::optional<std::string> request_host_text(const RouteRequest& request) {
  return launcher::launcher_host(request.message);
}

// The result owns copies of its texts, so a worker can use it without going back to the request.
RouteTarget route_target(TargetForm form, const RouteRequest& request) {
  if (form == TargetForm::by_id) {
    const std::string* id = request.param("id");
    // A missing `id` becomes an empty id, not none. mods_context_of tells the forms apart by
    // whether the id is set, so none would send a by-id request on to the instance of its host.
    return RouteTarget{id != nullptr ? *id : std::string(), std::nullopt};
  }
  return RouteTarget{std::nullopt, request_host_text(request)};
}

RouteTarget route_target(const RouteRequest& request) {
  return route_target(request.param("id") != nullptr ? TargetForm::by_id : TargetForm::by_host, request);
}

std::expected<services::ModsContext, ApiError> mods_context_of(const AppState& state, const RouteTarget& target) {
  if (target.id) return mods_context_for_instance(state, *target.id);
  return mods_context_from_host(state, target.host_view());
}

services::ModsContext mods_context_from_host(const AppState& state, std::optional<std::string_view> host) {
  if (auto found = services::resolver::resolve_instance_from_host(*state.config, *state.instances, host)) {
    return controllers::instances::client_sync_context(state, *found).mods;
  }
  // The fallback has its own fallback to state.legacy_mods, which is why this function needs no
  // error in its return type.
  return active_mods_context(state);
}

services::ModsContext active_mods_context(const AppState& state) {
  if (auto active = state.instances->active_instance()) {
    return controllers::instances::client_sync_context(state, *active).mods;
  }
  return state.legacy_mods;
}

services::PacksContext active_packs_context(const AppState& state) {
  if (auto active = state.instances->active_instance()) {
    return controllers::instances::client_sync_context(state, *active).packs;
  }
  return state.legacy_packs;
}

std::shared_ptr<services::BomStore> resolve_active_instance(const AppState& state,
                                                            std::optional<std::string_view> host) {
  // The host goes first and the active instance second, as in active_instance_dir, so both name
  // the same instance for the same host as long as the registry does not change in between.
  if (auto found = instance_of_request(state, host)) return controllers::instances::client_sync_context(state, *found).bom;
  return state.bom;
}

std::optional<std::filesystem::path> active_instance_dir(const AppState& state, std::optional<std::string_view> host) {
  auto found = instance_of_request(state, host);
  if (!found) return std::nullopt;
  return core::model::instance_folder(state.instances->instances_dir(), found->id);
}

std::expected<std::vector<core::export_::PackEntry>, ApiError> server_resource_packs(services::BomStore& store) {
  auto bom = store.current();
  if (!bom) return std::unexpected(ApiError::internal(std::move(bom.error())));
  std::vector<core::export_::PackEntry> enforced;
  std::ranges::copy_if(bom->resourcepacks, std::back_inserter(enforced),
                       [](const core::export_::PackEntry& pack) { return pack.server_enforced.value_or(false); });
  return enforced;
}

// Having no enforced pack is a success that holds an empty optional. Callers test two layers:
// first the expected for a failed read, then the optional for a pack.
std::expected<std::optional<core::export_::PackEntry>, ApiError> first_server_resource_pack(services::BomStore& store) {
  auto enforced = server_resource_packs(store);
  if (!enforced) return std::unexpected(std::move(enforced.error()));
  if (enforced->empty()) return std::optional<core::export_::PackEntry>();
  return std::optional<core::export_::PackEntry>(std::move(enforced->front()));
}

ApiError mod_service_error_reply(const services::ModServiceError& error) {
  using Kind = services::ModServiceError::Kind;
  switch (error.kind) {
    case Kind::BadRequest: return ApiError::bad_request(error.message);
    case Kind::Upstream: return ApiError::bad_gateway(error.message);
    case Kind::Conflict: return ApiError::conflict(error.message);
    case Kind::NotFound: return ApiError::not_found(error.message);
    // Io leaves the switch and takes the 500 below. There is no default label, so a compiler that
    // warns about unhandled enumerators can point here when a kind is added.
    case Kind::Io: break;
  }
  return ApiError::internal(error.message);
}

ApiError bom_operation_error_reply(const services::BomOperationError& error) {
  using Kind = services::BomOperationError::Kind;
  switch (error.kind) {
    case Kind::invalid: return ApiError::bad_request(error.message);
    case Kind::not_found: return ApiError::not_found(error.message);
    case Kind::io: break;
  }
  return ApiError::internal(error.message);
}

}  // namespace dravik::server::web::controllers::mods
