/*
 * Connects the setup functions to HTTP routes, once for an instance named by id and once for the
 * instance chosen by the request's host. setup_route checks the caller and works out the target,
 * the endpoint reads the body, and a worker then looks up the store, the folder or both and calls
 * the matching function. Which lookup an endpoint uses matters: store_of, folder_of and
 * store_and_folder answer differently when there is no instance. References captured by the worker
 * lambdas point into the endpoint's frame or the request, so both must last until the worker is
 * done.
 */
#include "server/web/controllers/mods/mod_setup_routes.hpp"

#include <boost/beast/http/status.hpp>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>

#include "core/model/instance_id.hpp"
#include "server/services/mods/mod_listing.hpp"
#include "server/web/controllers/mods/mod_contexts.hpp"
#include "server/web/controllers/mods/mod_setup.hpp"
#include "server/web/guard/auth_guard.hpp"
#include "server/web/routing/blocking_reply.hpp"
#include "server/web/routing/route_extractors.hpp"
#include "server/web/views/mod_entry_view.hpp"

namespace dravik::server::web::controllers::mods {

using namespace dravik::server::web::guard;
using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

namespace {

using State = std::shared_ptr<const AppState>;

using StoreHandle = std::shared_ptr<services::BomStore>;

// The manifest store alone (export, import): looked up by id, or chosen.
std::expected<StoreHandle, ApiError> store_of(const AppState& state, const RouteTarget& target) {
  // A lookup by id can fail and passes its error on; the choice by host yields a store handle
  // directly, so that branch has no error of its own.
  if (target.id) return bom_context_for_instance(state, *target.id);
  return resolve_active_instance(state, target.host_view());
}

// The instance folder alone (list, delete): by id without a lookup, so an
// id that names no instance has no snapshots; an id that is no valid id
// names no folder.
std::optional<stdfs::path> folder_of(const AppState& state, const RouteTarget& target) {
  if (target.id) return core::model::instance_folder(state.instances->instances_dir(), *target.id);
  return active_instance_dir(state, target.host_view());
}

// Both members are found from one target, and the shared handle keeps the store alive while the
// worker uses it.
struct StoreAndFolder {
  StoreHandle store;
  stdfs::path folder;
};

// Both (create, restore): by id the lookup decides; chosen by the request,
// a request with no instance to choose is refused before any store is made.
std::expected<StoreAndFolder, ApiError> store_and_folder(const AppState& state, const RouteTarget& target) {
  if (target.id) {
    // The store lookup goes first, so an unknown id is answered with the lookup's own error. The
    // 404 below covers an id that has a store but gives no folder.
    auto store = bom_context_for_instance(state, *target.id);
    if (!store) return std::unexpected(std::move(store.error()));
    auto folder = folder_of(state, target);
    if (!folder) return std::unexpected(ApiError::not_found(fmt::format("Instance not found: {}", *target.id)));
    return StoreAndFolder{std::move(*store), std::move(*folder)};
  }
  auto folder = folder_of(state, target);
  // A 400 and not a 404, because the request named no id that could be missing.
  if (!folder) return std::unexpected(ApiError::bad_request(std::string(kNoActiveInstanceDir)));
  return StoreAndFolder{resolve_active_instance(state, target.host_view()), std::move(*folder)};
}

// One endpoint: the state, the request (body not read yet) and its target.
using SetupEndpoint = asio::awaitable<Response> (*)(State, RouteRequest&, RouteTarget);

RouteHandler setup_route(const State& state, TargetForm form, SetupEndpoint endpoint) {
  // This lambda is itself a coroutine, so its captures live in the stored handler and not in the
  // coroutine frame. The handler must therefore stay alive until the reply is done.
  return [state, form, endpoint](RouteRequest& request) -> asio::awaitable<Reply> {
    const unsigned version = request.message.version();
    // Runs before the endpoint, so a request without a current user is refused with its body
    // unread and no instance looked up.
    if (auto caller = require_current_user(request.extensions.find<CurrentUser>()); !caller) {
      co_return to_response(std::move(caller.error()), version);
    }
    RouteTarget target = route_target(form, request);
    co_return co_await endpoint(state, request, std::move(target));
  };
}

// A view of the current manifest (share code, Markdown).
template <JsonReply (*View)(services::BomStore&)>
asio::awaitable<Response> manifest_view(State state, RouteRequest& request, RouteTarget target) {
  const unsigned version = request.message.version();
  // The body plays no part in the view, but a failure to read it is answered here and no worker is
  // started.
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  co_return co_await json_on_workers(
      *state,
      [&state, &target]() -> JsonReply {
        auto store = store_of(*state, target);
        if (!store) return std::unexpected(std::move(store.error()));
        // The first star opens the expected, the second the shared pointer; the check above makes
        // the first one valid.
        return View(**store);
      },
      200, version);
}

asio::awaitable<Response> import(State state, RouteRequest& request, RouteTarget target) {
  const unsigned version = request.message.version();
  auto body = co_await json_body(request, read_import_setup_payload);
  if (!body) co_return std::move(body.error());
  const ImportSetupPayload& payload = *body;
  co_return co_await json_on_workers(
      *state,
      [&state, &target, &payload]() -> JsonReply {
        // What the caller sent is refused before any instance is looked up.
        auto incoming = incoming_setup(payload);
        // A broken code sent to an unknown instance thus gets the 400 for the code, not the
        // lookup's error.
        if (!incoming) return std::unexpected(std::move(incoming.error()));
        auto store = store_of(*state, target);
        if (!store) return std::unexpected(std::move(store.error()));
        // The folder may be absent, in which case the import still goes ahead, without a backup.
        // The payload decides between merge and replace.
        return import_setup(**store, folder_of(*state, target), std::move(*incoming), replaces(payload));
      },
      200, version);
}

asio::awaitable<Response> list_snapshots(State state, RouteRequest& request, RouteTarget target) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  // Uses the folder alone, so no store is opened. A target without a folder is passed on as
  // nullopt and becomes an empty list, where delete answers an error.
  co_return co_await json_on_workers(
      *state, [&state, &target] { return list_snapshots_reply(folder_of(*state, target)); }, 200, version);
}

asio::awaitable<Response> create_snapshot(State state, RouteRequest& request, RouteTarget target) {
  const unsigned version = request.message.version();
  auto body = co_await json_body(request, read_create_snapshot_payload);
  if (!body) co_return std::move(body.error());
  const std::string& label = body->label;
  co_return co_await json_on_workers(
      *state,
      [&state, &target, &label]() -> JsonReply {
        // Needs the store for the manifest and the folder for the file, so unlike the listing it
        // fails when either is missing.
        auto found = store_and_folder(*state, target);
        if (!found) return std::unexpected(std::move(found.error()));
        return create_snapshot_reply(*found->store, found->folder, label);
      },
      200, version);
}

asio::awaitable<Response> delete_snapshot(State state, RouteRequest& request, RouteTarget target) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  // Kept in a local because the worker lambda captures it by reference and runs later.
  const std::string& filename = path_param(request, "filename");
  co_return co_await no_content_on_workers(
      *state,
      [&state, &target, &filename]() -> std::expected<void, ApiError> {
        auto folder = folder_of(*state, target);
        // With an id, no folder means the id is not valid, so no snapshot can exist and the answer
        // is 404. Without an id there was no instance to choose, which is a 400.
        if (!folder) {
          if (target.id) return std::unexpected(ApiError::not_found(std::string(kSnapshotNotFound)));
          return std::unexpected(ApiError::bad_request(std::string(kNoActiveInstanceDir)));
        }
        return delete_snapshot_reply(*folder, filename);
      },
      version);
}

asio::awaitable<Response> restore(State state, RouteRequest& request, RouteTarget target) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  const std::string& filename = path_param(request, "filename");
  co_return co_await json_on_workers(
      *state,
      [&state, &target, &filename]() -> JsonReply {
        // Resolved in full before restore_snapshot starts, so a failed lookup writes no backup and
        // leaves the manifest alone.
        auto found = store_and_folder(*state, target);
        if (!found) return std::unexpected(std::move(found.error()));
        return restore_snapshot(*found->store, found->folder, filename);
      },
      200, version);
}

// The instance's mods as the manifest sees them: its rows merged with the
// jars of its mods folder, each as the admin mod view.
asio::awaitable<Response> instance_bom(State state, RouteRequest& request, RouteTarget target) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  co_return co_await json_on_workers(
      *state,
      [&state, &target]() -> JsonReply {
        // Dereferences the id without a test, which relies on this endpoint being registered with
        // TargetForm::by_id only.
        auto mods = mods_context_for_instance(*state, *target.id);
        if (!mods) return std::unexpected(std::move(mods.error()));
        auto rows = services::list_instance_mods(*mods);
        if (!rows) return std::unexpected(mod_service_error_reply(rows.error()));
        // Created as an array so that an instance with no mods answers [] and not null.
        nlohmann::json listed = nlohmann::json::array();
        for (const auto& row : *rows) listed.push_back(views::render_mod_entry(row));
        return listed;
      },
      200, version);
}

}  // namespace

void register_mod_setup_routes(AdminRouterBuilder& builder, const AppState& state) {
  const auto shared = std::make_shared<const AppState>(state);
  auto& routes = builder.group(RouteGroup::Protected);
  // Each form is paired with its prefix because they must agree: by_id needs the :id segment that
  // only the first path has.
  for (const auto& [form, prefix] : {std::pair{TargetForm::by_id, std::string("/api/instances/:id/mods")},
                                     std::pair{TargetForm::by_host, std::string("/api/mods")}}) {
    // The view is a template argument, so each instance of manifest_view is a plain function that
    // fits the SetupEndpoint pointer.
    routes.get(prefix + "/export/share-code", setup_route(shared, form, manifest_view<share_code_reply>));
    routes.get(prefix + "/export/markdown", setup_route(shared, form, manifest_view<markdown_reply>));
    routes.post(prefix + "/import", setup_route(shared, form, import));
    routes.get(prefix + "/snapshots", setup_route(shared, form, list_snapshots));
    routes.post(prefix + "/snapshots", setup_route(shared, form, create_snapshot));
    routes.del(prefix + "/snapshots/:filename", setup_route(shared, form, delete_snapshot));
    routes.post(prefix + "/snapshots/:filename/restore", setup_route(shared, form, restore));
  }
  // Kept out of the loop because instance_bom cannot work without an id.
  routes.get("/api/instances/:id/bom", setup_route(shared, TargetForm::by_id, instance_bom));
}

}  // namespace dravik::server::web::controllers::mods
