#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "server/app_state.hpp"
#include "server/services/bom_store.hpp"
#include "server/web/api_error.hpp"

namespace dravik::server::web::controllers {

// What the launcher-facing and file routes need of one instance: the store of
// its bom.json, shared with every other user of that manifest.
struct ClientSyncContext {
  std::string instance_id;
  std::shared_ptr<services::BomStore> bom;
};

// The context of instance `id`; the registry's errors as the instance routes
// answer them (404 "Instance not found: {id}", 409, 400, 500). Blocking.
std::expected<ClientSyncContext, ApiError> sync_context_for_instance_id(const AppState& state, std::string_view id);

}  // namespace dravik::server::web::controllers
