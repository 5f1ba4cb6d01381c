#include "server/web/controllers/mods/mod_setup_routes.hpp"

#include <boost/beast/http/status.hpp>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>

#include "core/model/instance_id.hpp"
#include "server/services/mods/mod_listing.hpp"
#include "server/web/controllers/mods/mod_contexts.hpp"
#include "server/web/controllers/mods/mod_setup.hpp"
#include "server/web/guard/auth_guard.hpp"
#include "server/web/routing/blocking_call.hpp"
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

// The instance a request works on: the :id of the path, or the one its Host
// header points to (else the active instance, else the legacy server).
struct Target {
  std::optional<std::string> id;
  std::optional<std::string> host;

  std::optional<std::string_view> host_view() const {
    return host ? std::optional<std::string_view>(*host) : std::nullopt;
  }
};

enum class Form { ById, ByHost };

Target target_of(Form form, const RouteRequest& request) {
  if (form == Form::ById) return Target{path_param(request, "id"), std::nullopt};
  return Target{std::nullopt, request_host_text(request)};
}

using StoreHandle = std::shared_ptr<services::BomStore>;

// The manifest store alone (export, import): looked up by id, or chosen.
std::expected<StoreHandle, ApiError> store_of(const AppState& state, const Target& target) {
  if (target.id) return bom_context_for_instance(state, *target.id);
  return resolve_active_instance(state, target.host_view());
}

// The instance folder alone (list, delete): by id without a lookup, so an
// id that names no instance has no snapshots; an id that is no valid id
// names no folder.
std::optional<stdfs::path> folder_of(const AppState& state, const Target& target) {
  if (target.id) return core::model::instance_folder(state.instances->instances_dir(), *target.id);
  return active_instance_dir(state, target.host_view());
}

struct StoreAndFolder {
  StoreHandle store;
  stdfs::path folder;
};

// Both (create, restore): by id the lookup decides; chosen by the request,
// a request with no instance to choose is refused before any store is made.
std::expected<StoreAndFolder, ApiError> store_and_folder(const AppState& state, const Target& target) {
  if (target.id) {
    auto store = bom_context_for_instance(state, *target.id);
    if (!store) return std::unexpected(std::move(store.error()));
    auto folder = folder_of(state, target);
    if (!folder) return std::unexpected(ApiError::not_found(fmt::format("Instance not found: {}", *target.id)));
    return StoreAndFolder{std::move(*store), std::move(*folder)};
  }
  auto folder = folder_of(state, target);
  if (!folder) return std::unexpected(ApiError::bad_request(std::string(kNoActiveInstanceDir)));
  return StoreAndFolder{resolve_active_instance(state, target.host_view()), std::move(*folder)};
}

Response pool_refusal(BlockingCallError error, unsigned version) {
  return to_response(ApiError::internal(std::string(describe(error))), version);
}

Response no_content(unsigned version) {
  Response response{boost::beast::http::status::no_content, version};
  response.prepare_payload();
  return response;
}

// Runs `work` (a JsonReply) on the workers and answers it with 200.
template <class Work>
asio::awaitable<Response> json_on_workers(const AppState& state, Work work, unsigned version) {
  auto outcome = co_await run_blocking(*state.workers, std::move(work));
  if (!outcome) co_return pool_refusal(outcome.error(), version);
  if (!*outcome) co_return to_response(std::move(outcome->error()), version);
  co_return json_response(**outcome, 200, version);
}

// One endpoint: the state, the request (body not read yet) and its target.
using Endpoint = asio::awaitable<Response> (*)(State, RouteRequest&, Target);

RouteHandler route_to(const State& state, Form form, Endpoint endpoint) {
  return [state, form, endpoint](RouteRequest& request) -> asio::awaitable<Reply> {
    const unsigned version = request.message.version();
    if (auto caller = require_current_user(request.extensions.find<CurrentUser>()); !caller) {
      co_return to_response(std::move(caller.error()), version);
    }
    Target target = target_of(form, request);
    co_return co_await endpoint(state, request, std::move(target));
  };
}

asio::awaitable<Response> share_code(State state, RouteRequest& request, Target target) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  co_return co_await json_on_workers(
      *state,
      [&state, &target]() -> JsonReply {
        auto store = store_of(*state, target);
        if (!store) return std::unexpected(std::move(store.error()));
        return share_code_reply(**store);
      },
      version);
}

asio::awaitable<Response> markdown(State state, RouteRequest& request, Target target) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  co_return co_await json_on_workers(
      *state,
      [&state, &target]() -> JsonReply {
        auto store = store_of(*state, target);
        if (!store) return std::unexpected(std::move(store.error()));
        return markdown_reply(**store);
      },
      version);
}

asio::awaitable<Response> import(State state, RouteRequest& request, Target target) {
  const unsigned version = request.message.version();
  auto body = co_await json_body(request, read_import_setup_payload);
  if (!body) co_return std::move(body.error());
  const ImportSetupPayload& payload = *body;
  co_return co_await json_on_workers(
      *state,
      [&state, &target, &payload]() -> JsonReply {
        // What the caller sent is refused before any instance is looked up.
        auto incoming = incoming_setup(payload);
        if (!incoming) return std::unexpected(std::move(incoming.error()));
        auto store = store_of(*state, target);
        if (!store) return std::unexpected(std::move(store.error()));
        return import_setup(**store, folder_of(*state, target), std::move(*incoming), replaces(payload));
      },
      version);
}

asio::awaitable<Response> list_snapshots(State state, RouteRequest& request, Target target) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  co_return co_await json_on_workers(
      *state, [&state, &target] { return list_snapshots_reply(folder_of(*state, target)); }, version);
}

asio::awaitable<Response> create_snapshot(State state, RouteRequest& request, Target target) {
  const unsigned version = request.message.version();
  auto body = co_await json_body(request, read_create_snapshot_payload);
  if (!body) co_return std::move(body.error());
  const std::string& label = body->label;
  co_return co_await json_on_workers(
      *state,
      [&state, &target, &label]() -> JsonReply {
        auto found = store_and_folder(*state, target);
        if (!found) return std::unexpected(std::move(found.error()));
        return create_snapshot_reply(*found->store, found->folder, label);
      },
      version);
}

asio::awaitable<Response> delete_snapshot(State state, RouteRequest& request, Target target) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  const std::string& filename = path_param(request, "filename");
  auto outcome = co_await run_blocking(*state->workers, [&state, &target, &filename]() -> std::expected<void, ApiError> {
    auto folder = folder_of(*state, target);
    if (!folder) {
      if (target.id) return std::unexpected(ApiError::not_found(std::string(kSnapshotNotFound)));
      return std::unexpected(ApiError::bad_request(std::string(kNoActiveInstanceDir)));
    }
    return delete_snapshot_reply(*folder, filename);
  });
  if (!outcome) co_return pool_refusal(outcome.error(), version);
  if (!*outcome) co_return to_response(std::move(outcome->error()), version);
  co_return no_content(version);
}

asio::awaitable<Response> restore(State state, RouteRequest& request, Target target) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  const std::string& filename = path_param(request, "filename");
  co_return co_await json_on_workers(
      *state,
      [&state, &target, &filename]() -> JsonReply {
        auto found = store_and_folder(*state, target);
        if (!found) return std::unexpected(std::move(found.error()));
        return restore_snapshot(*found->store, found->folder, filename);
      },
      version);
}

// The instance's mods as the manifest sees them: its rows merged with the
// jars of its mods folder, each as the admin mod view.
asio::awaitable<Response> instance_bom(State state, RouteRequest& request, Target target) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  co_return co_await json_on_workers(
      *state,
      [&state, &target]() -> JsonReply {
        auto mods = mods_context_for_instance(*state, *target.id);
        if (!mods) return std::unexpected(std::move(mods.error()));
        auto rows = services::list_instance_mods(*mods);
        if (!rows) return std::unexpected(mod_service_error_reply(rows.error()));
        nlohmann::json listed = nlohmann::json::array();
        for (const auto& row : *rows) listed.push_back(views::render_mod_entry(row));
        return listed;
      },
      version);
}

}  // namespace

void register_mod_setup_routes(AdminRouterBuilder& builder, const AppState& state) {
  const auto shared = std::make_shared<const AppState>(state);
  auto& routes = builder.group(RouteGroup::Protected);
  for (const auto& [form, prefix] : {std::pair{Form::ById, std::string("/api/instances/:id/mods")},
                                     std::pair{Form::ByHost, std::string("/api/mods")}}) {
    routes.get(prefix + "/export/share-code", route_to(shared, form, share_code));
    routes.get(prefix + "/export/markdown", route_to(shared, form, markdown));
    routes.post(prefix + "/import", route_to(shared, form, import));
    routes.get(prefix + "/snapshots", route_to(shared, form, list_snapshots));
    routes.post(prefix + "/snapshots", route_to(shared, form, create_snapshot));
    routes.del(prefix + "/snapshots/:filename", route_to(shared, form, delete_snapshot));
    routes.post(prefix + "/snapshots/:filename/restore", route_to(shared, form, restore));
  }
  routes.get("/api/instances/:id/bom", route_to(shared, Form::ById, instance_bom));
}

}  // namespace dravik::server::web::controllers::mods
