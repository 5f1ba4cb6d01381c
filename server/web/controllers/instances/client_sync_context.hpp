#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/model/instance_config.hpp"
#include "server/app_state.hpp"
#include "server/services/manifest/bom_store.hpp"
#include "server/services/mods/mods_context.hpp"
#include "server/services/packs/packs_context.hpp"
#include "server/web/routing/api_error.hpp"

namespace dravik::server::web::controllers::instances {

using namespace dravik::server::web::routing;

// What the launcher-facing and file routes need of one instance: the store of
// its bom.json, shared with every other user of that manifest, and the mod
// and pack sides pointed at the instance's folders over that same store.
struct ClientSyncContext {
  std::string instance_id;
  std::shared_ptr<services::BomStore> bom;
  services::ModsContext mods;
  services::PacksContext packs;
};

// The context of an instance already looked up. Touches no file; the
// manifest is read on the store's first use.
ClientSyncContext client_sync_context(const AppState& state, const core::model::InstanceConfig& instance);

// The context of instance `id`; the registry's errors as the instance routes
// answer them (404 "Instance not found: {id}", 409, 400, 500). Blocking.
std::expected<ClientSyncContext, ApiError> sync_context_for_instance_id(const AppState& state, std::string_view id);

}  // namespace dravik::server::web::controllers::instances
