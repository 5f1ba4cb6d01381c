/*
 * Answers the routes that list, upload, remove, enable and disable the mods of an instance or
 * change their side. The handlers are coroutines that read the body and copy what they need from
 * the request, then await a lambda on the worker pool; there the context is looked up, the service
 * called and its result turned into JSON or an API error. Upload differs: it looks up the owner
 * before the body, to know where the file may wait, and checks it again afterwards. Registration
 * binds the handlers to one shared copy of the application state.
 */
#include "server/web/controllers/mods/mod_library_routes.hpp"

#include <boost/beast/http/status.hpp>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/services/manifest/mod_bom_operations.hpp"
#include "server/services/mods/mod_addition.hpp"
#include "server/services/mods/mod_download.hpp"
#include "server/services/mods/mod_enable_operations.hpp"
#include "server/services/mods/mod_listing.hpp"
#include "server/web/controllers/mods/mod_contexts.hpp"
#include "server/web/controllers/mods/mod_name_requests.hpp"
#include "server/web/controllers/mods/mod_upload.hpp"
#include "server/web/routing/blocking_reply.hpp"
#include "server/web/routing/route_extractors.hpp"
#include "server/web/views/mod_entry_view.hpp"

namespace dravik::server::web::controllers::mods {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace {

namespace asio = boost::asio;

using State = std::shared_ptr<const AppState>;
using JsonOutcome = std::expected<nlohmann::json, ApiError>;

constexpr std::string_view kModFileNotFound = "Mod not found";

asio::awaitable<Reply> list(State state, TargetForm form, RouteRequest& request) {
  const unsigned version = request.message.version();
  // Nothing in the body is used for a listing, but a failure to read it still ends the request
  // with that reply.
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  const RouteTarget target = route_target(form, request);
  // The lambda works on this coroutine's locals by reference. They live in the coroutine frame, so
  // the call has to be awaited here; started without waiting, the lambda could outlive `target`
  // and `state`.
  co_return co_await json_on_workers(
      *state,
      [&]() -> JsonOutcome {
        auto context = mods_context_of(*state, target);
        if (!context) return std::unexpected(std::move(context.error()));
        auto rows = services::list_instance_mods(*context);
        if (!rows) return std::unexpected(mod_service_error_reply(rows.error()));
        // Begun as an array so that an instance without mods answers with an empty list and not
        // with null.
        auto mods = nlohmann::json::array();
        for (const auto& row : *rows) mods.push_back(views::render_mod_entry(row));
        return nlohmann::json{{"mods", std::move(mods)}};
      },
      200, version);
}

// Only the manifest branch of an upload uses these details; a server-only mod is added from its
// file and name alone.
services::ModDetails details_of(const UploadModQuery& query) {
  return services::ModDetails{.icon_url = query.icon_url,
                              .title = query.title,
                              .project_id = query.project_id(),
                              .file_id = query.expected_file_id,
                              .project_url = query.project_url};
}

// The mods context of an upload and where its file waits.
struct UploadOwner {
  services::ModsContext mods;
  UploadDestination destination;
};

// Context and destination come out of one lookup, so the file waits beside the very mods folder it
// will be added to. The destination is opened while `mods` is still whole; only then are both
// moved into the result.
std::expected<UploadOwner, ApiError> upload_owner(const AppState& state, const RouteTarget& target) {
  auto mods = mods_context_of(state, target);
  if (!mods) return std::unexpected(std::move(mods.error()));
  auto destination = open_upload_destination(mods->hold_owner, services::incoming_dir_beside(mods->mods_dir));
  if (!destination) return std::unexpected(std::move(destination.error()));
  return UploadOwner{std::move(*mods), std::move(*destination)};
}

// `server_side`: the upload-server route, which reads no query.
asio::awaitable<Reply> upload(State state, TargetForm form, bool server_side, RouteRequest& request) {
  const unsigned version = request.message.version();
  UploadModQuery query;
  // On the upload-server route the query keeps its default values, and `server_side` alone decides
  // how the file is added.
  if (!server_side) {
    auto read = read_upload_query(request);
    if (!read) co_return std::move(read.error());
    query = std::move(*read);
  }
  const RouteTarget target = route_target(form, request);
  // The owner is looked up first to know where its file may wait; its
  // refusal comes after the body, so a request without a file hears that first.
  auto owner = co_await run_blocking(*state->workers, [&] { return upload_owner(*state, target); });
  // The result has two layers. An outer error means the pool did not carry out the lookup, and it
  // ends the request at once; an inner error is the refusal from upload_owner, which is held back
  // until the body has been read.
  if (!owner) co_return pool_refusal(owner.error(), version);
  std::optional<UploadDestination> destination;
  // Only the destination is moved out; the context stays in `owner` for the worker below. After a
  // refused lookup the reader gets no destination.
  if (*owner) destination = std::move((*owner)->destination);
  auto received = co_await read_multipart_upload(request, std::move(destination));
  if (!received) co_return to_response(std::move(received.error()), version);
  // From here on the inner result holds a value, which the lambda relies on when it takes the
  // context from it.
  if (!*owner) co_return to_response(std::move(owner->error()), version);

  // One sign is enough: a query with server_only false whose origin equals kServerCustomOrigin
  // still counts as server-only.
  const bool server_only =
      server_side || query.server_only.value_or(false) || query.origin == services::kServerCustomOrigin;
  co_return co_await json_on_workers(
      *state,
      [&]() -> JsonOutcome {
        const services::ModsContext& mods = (*owner)->mods;
        // Looked up again now that the body is in: a delete meanwhile took the waiting file with it.
        if (auto there = services::owner_still_there(mods.hold_owner); !there) {
          return std::unexpected(mod_service_error_reply(there.error()));
        }
        // Just one branch is evaluated, so the file is moved once. It is gone from `received`
        // afterwards, so this lambda must not run a second time.
        auto added = server_only ? services::add_server_only_mod(mods, std::move(*received->file), received->filename)
                                 : services::add_mod_to_bom(mods, std::move(*received->file), received->filename,
                                                            query.origin, details_of(query));
        if (!added) return std::unexpected(mod_service_error_reply(added.error()));
        return views::render_mod_entry(*added);
      },
      201, version);
}

asio::awaitable<Reply> remove(State state, TargetForm form, RouteRequest& request) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  const RouteTarget target = route_target(form, request);
  const std::string filename = path_param(request, "filename");
  co_return co_await no_content_on_workers(
      *state,
      [&]() -> std::expected<void, ApiError> {
        auto context = mods_context_of(*state, target);
        if (!context) return std::unexpected(std::move(context.error()));
        // There are three outcomes: an error is mapped by its kind, false means there was nothing
        // to remove and gives 404, and true gives 204.
        auto removed = services::delete_mod(*context, filename);
        if (!removed) return std::unexpected(bom_operation_error_reply(removed.error()));
        if (!*removed) return std::unexpected(ApiError::not_found(std::string(kModFileNotFound)));
        return {};
      },
      version);
}

// The by-id routes whose body is a list of names: `op` gets the context and
// the names on a worker.
template <class Op>
asio::awaitable<Reply> names_route(State state, RouteRequest& request, Op op) {
  // The names are parsed before any worker is engaged, so a malformed body is refused without a
  // look at the registry.
  auto body = co_await json_body(request, read_mod_filenames_request);
  if (!body) co_return std::move(body.error());
  // The form is fixed because these routes are registered only below the `:id` path.
  const RouteTarget target = route_target(TargetForm::by_id, request);
  co_return co_await json_on_workers(
      *state,
      [&]() -> JsonOutcome {
        auto context = mods_context_of(*state, target);
        if (!context) return std::unexpected(std::move(context.error()));
        // Whatever `op` returns, JSON or error, becomes the outcome unchanged; mapping service
        // errors is up to the callers' lambdas.
        return op(*context, body->filenames);
      },
      200, request.message.version());
}

asio::awaitable<Reply> bulk_delete(State state, RouteRequest& request) {
  co_return co_await names_route(state, request, [](const services::ModsContext& context,
                                                    const std::vector<std::string>& names) -> JsonOutcome {
    auto removed = services::delete_mods(context, names);
    if (!removed) return std::unexpected(bom_operation_error_reply(removed.error()));
    // Names that could not be deleted are listed under `failed` in a 200 reply. Only an error of
    // the operation as a whole gives an error status.
    return nlohmann::json{{"deleted", removed->deleted}, {"failed", removed->failed}};
  });
}

// Serves both the enable and the disable route; the flag is set at registration and captured by
// value.
asio::awaitable<Reply> set_enabled(State state, bool enabled, RouteRequest& request) {
  co_return co_await names_route(state, request, [enabled](const services::ModsContext& context,
                                                           const std::vector<std::string>& names) -> JsonOutcome {
    auto changed = services::set_mods_enabled(context, names, enabled);
    if (!changed) return std::unexpected(bom_operation_error_reply(changed.error()));
    return nlohmann::json{{"changed", *changed}};
  });
}

asio::awaitable<Reply> set_side(State state, TargetForm form, RouteRequest& request) {
  auto body = co_await json_body(request, read_set_side_body);
  if (!body) co_return std::move(body.error());
  const RouteTarget target = route_target(form, request);
  const std::string filename = path_param(request, "filename");
  co_return co_await json_on_workers(
      *state,
      [&]() -> JsonOutcome {
        auto context = mods_context_of(*state, target);
        if (!context) return std::unexpected(std::move(context.error()));
        auto entry = services::set_mod_side(*context, filename, body->side);
        // The kind is tested before the general mapping, which would answer not_found with 404 as
        // the delete route does.
        if (!entry) {
          // A name with neither row nor file is the request's fault here: 400.
          if (entry.error().kind == services::BomOperationError::Kind::not_found) {
            return std::unexpected(ApiError::bad_request(std::move(entry.error().message)));
          }
          return std::unexpected(bom_operation_error_reply(entry.error()));
        }
        return views::render_mod_entry(*entry);
      },
      200, request.message.version());
}

}  // namespace

void register_mod_library_routes(AdminRouterBuilder& builder, const AppState& state) {
  // The closures share this one copy and keep it alive, so a member replaced later in the caller's
  // state does not reach the routes.
  const auto shared = std::make_shared<const AppState>(state);
  auto& routes = builder.group(RouteGroup::Protected);
  for (const TargetForm form : {TargetForm::by_id, TargetForm::by_host}) {
    // The same five routes go under both bases: upload becomes /api/instances/:id/mods/upload in
    // the first round and /api/mods/upload in the second. The closures capture `form` by value,
    // since the loop variable ends with its round.
    const std::string base = form == TargetForm::by_id ? "/api/instances/:id/mods" : "/api/mods";
    routes.get(base, [shared, form](RouteRequest& r) { return list(shared, form, r); });
    routes.post(base + "/upload", [shared, form](RouteRequest& r) { return upload(shared, form, false, r); });
    routes.post(base + "/upload-server", [shared, form](RouteRequest& r) { return upload(shared, form, true, r); });
    // The segment name has to stay `filename`, as `remove` and `set_side` ask for it by that text.
    routes.del(base + "/:filename", [shared, form](RouteRequest& r) { return remove(shared, form, r); });
    routes.patch(base + "/:filename/side", [shared, form](RouteRequest& r) { return set_side(shared, form, r); });
  }
  const std::string by_id = "/api/instances/:id/mods";
  routes.post(by_id + "/bulk-delete", [shared](RouteRequest& r) { return bulk_delete(shared, r); });
  routes.post(by_id + "/enable", [shared](RouteRequest& r) { return set_enabled(shared, true, r); });
  routes.post(by_id + "/disable", [shared](RouteRequest& r) { return set_enabled(shared, false, r); });
}

}  // namespace dravik::server::web::controllers::mods
