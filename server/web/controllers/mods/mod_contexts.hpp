#pragma once

// The contexts every mod and pack handler works on: by instance id (the
// CurseForge key read afresh, so a key changed in the settings applies at
// once), or for the instance a request's Host header points to (else the
// active instance, else the legacy server in the data directory).

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/export/bill_of_materials.hpp"
#include "server/app_state.hpp"
#include "server/services/manifest/bom_operation_error.hpp"
#include "server/services/manifest/bom_store.hpp"
#include "server/services/mods/mod_service_error.hpp"
#include "server/services/mods/mods_context.hpp"
#include "server/services/packs/packs_context.hpp"
#include "server/web/routing/api_error.hpp"
#include "server/web/routing/route_request.hpp"

namespace dravik::server::web::controllers::mods {

using namespace dravik::server::web::routing;

// By id. Registry errors as the instance routes answer them (404 "Instance
// not found: {id}", 409, 400, 500). Blocking (registry, configuration).
std::expected<services::ModsContext, ApiError> mods_context_for_instance(const AppState& state, std::string_view id);
std::expected<services::PacksContext, ApiError> packs_context_for_instance(const AppState& state, std::string_view id);
std::expected<std::shared_ptr<services::BomStore>, ApiError> bom_context_for_instance(const AppState& state,
                                                                                      std::string_view id);

// The Host header's text when every byte is a tab or visible ASCII, else none.
std::optional<std::string> request_host_text(const RouteRequest& request);

// Which instance a route works on: the one its `:id` segment names, or the
// one the request's Host header points to; taken from the request before any
// blocking work.
enum class TargetForm { by_id, by_host };
struct RouteTarget {
  std::optional<std::string> id;
  std::optional<std::string> host;

  std::optional<std::string_view> host_view() const {
    return host ? std::optional<std::string_view>(*host) : std::nullopt;
  }
};
RouteTarget route_target(TargetForm form, const RouteRequest& request);
// By id when the route has an `:id` segment, else by host.
RouteTarget route_target(const RouteRequest& request);

// Request form: the instance `host` points to, else the active instance,
// else the legacy server; never fails. Start-up key. Blocking (registry).
services::ModsContext mods_context_from_host(const AppState& state, std::optional<std::string_view> host);
// The target's context: by id as mods_context_for_instance, by host as
// mods_context_from_host. Blocking (registry, configuration).
std::expected<services::ModsContext, ApiError> mods_context_of(const AppState& state, const RouteTarget& target);
// The active instance's contexts, else the legacy server's.
services::ModsContext active_mods_context(const AppState& state);
services::PacksContext active_packs_context(const AppState& state);
// The manifest store of the instance `host` points to (else the active
// instance's), else the legacy server's.
std::shared_ptr<services::BomStore> resolve_active_instance(const AppState& state,
                                                            std::optional<std::string_view> host);
// The folder of the instance `host` points to (else the active instance's);
// none when there is no instance at all.
std::optional<std::filesystem::path> active_instance_dir(const AppState& state, std::optional<std::string_view> host);

// The resource packs the server enforces on its players, in manifest order,
// and the first of them. Shader packs are never enforced. Error: the
// manifest could not be read in time (500).
std::expected<std::vector<core::export_::PackEntry>, ApiError> server_resource_packs(services::BomStore& store);
std::expected<std::optional<core::export_::PackEntry>, ApiError> first_server_resource_pack(services::BomStore& store);

// ModServiceError: BadRequest 400, Io 500, Upstream 502, Conflict 409,
// NotFound 404; the message unchanged.
ApiError mod_service_error_reply(const services::ModServiceError& error);
// BomOperationError: invalid 400, not_found 404, io 500; the message unchanged.
ApiError bom_operation_error_reply(const services::BomOperationError& error);

}  // namespace dravik::server::web::controllers::mods
