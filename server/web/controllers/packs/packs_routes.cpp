/*
 * Registers the shader and resource pack routes of an instance and adapts each request to the
 * blocking operations. A handler reads the body and path values on the coroutine, hands the work
 * to the worker pool and turns the result into a response. Uploads take a longer way: query,
 * instance lookup and open destination, body, a second look at the owner, then the import. The
 * handlers share one copy of the application state, and the two kinds of pack share the same
 * handlers, told apart by the kind each route captures.
 */
#include "server/web/controllers/packs/packs_routes.hpp"

#include <boost/beast/http/status.hpp>

#include <memory>
#include <optional>
#include <string>

#include "server/web/controllers/mods/install_request.hpp"
#include "server/web/controllers/mods/mod_contexts.hpp"
#include "server/web/controllers/mods/mod_upload.hpp"
#include "server/web/controllers/packs/pack_operations.hpp"
#include "server/web/controllers/packs/pack_requests.hpp"
#include "server/web/routing/blocking_reply.hpp"
#include "server/web/routing/route_extractors.hpp"

namespace dravik::server::web::controllers::packs {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace {

namespace asio = boost::asio;

using State = std::shared_ptr<const AppState>;
using services::PackKind;

// The lambda borrows `state`, `id` and `kind` by reference. They live in this coroutine's frame,
// which stays alive while the worker's result is awaited; the same holds for the handlers below.
asio::awaitable<Reply> list(State state, PackKind kind, RouteRequest& request) {
  const unsigned version = request.message.version();
  // The body is read although its content is not used; a failed read answers the request before
  // any work starts.
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  const std::string id = path_param(request, "id");
  co_return co_await json_on_workers(*state, [&] { return list_instance_packs(*state, id, kind); }, 200, version);
}

// What an upload's query says about the pack; serverOnly is read (and
// refused when not a boolean) but plays no part.
std::expected<services::PackImportMeta, Response> read_pack_upload_query(const RouteRequest& request) {
  auto query = mods::read_upload_query(request);
  if (!query) return std::unexpected(std::move(query.error()));
  // project_id() copies from expectedModId or modId, and neither is moved from here, so the moves
  // around it cannot empty it. With expectedModId "A" and modId "B" the import is told to expect
  // "A".
  return services::PackImportMeta{.origin = std::move(query->origin),
                                  .icon_url = std::move(query->icon_url),
                                  .title = std::move(query->title),
                                  .expected_project_id = query->project_id(),
                                  .expected_file_id = std::move(query->expected_file_id),
                                  .project_url = std::move(query->project_url)};
}

// The pack context of an upload and where its file waits.
struct UploadOwner {
  // Outlives the destination: the destination is moved out before the body is read, while the
  // context is needed again for the second owner check and the import.
  services::PacksContext packs;
  mods::UploadDestination destination;
};

// Blocks on the lookup, the owner's hold and the file open, so it runs on the worker pool. The
// hold ends when open_upload_destination returns and is not kept during the body, which may take
// long to arrive.
std::expected<UploadOwner, ApiError> upload_owner(const AppState& state, const std::string& id, PackKind kind) {
  auto packs = mods::packs_context_for_instance(state, id);
  if (!packs) return std::unexpected(std::move(packs.error()));
  auto destination =
      mods::open_upload_destination(packs->hold_owner, services::incoming_dir_beside(packs->folder(kind)));
  if (!destination) return std::unexpected(std::move(destination.error()));
  return UploadOwner{std::move(*packs), std::move(*destination)};
}

asio::awaitable<Reply> upload(State state, PackKind kind, RouteRequest& request) {
  const unsigned version = request.message.version();
  // Checked before the instance lookup, so a bad query is refused without creating a waiting file.
  auto meta = read_pack_upload_query(request);
  if (!meta) co_return std::move(meta.error());
  const std::string id = path_param(request, "id");
  // The instance is looked up first to know where the file may wait; its
  // refusal comes after the body, so a request without a file hears that first.
  auto owner = co_await run_blocking(*state->workers, [&] { return upload_owner(*state, id, kind); });
  // There are two layers of error: the outer one means the pool did not run the work, and is
  // answered at once; the inner one is the instance's refusal, and is kept until the body was
  // read.
  if (!owner) co_return pool_refusal(owner.error(), version);
  // Left empty when the instance was refused. The body is then read and dropped, which is how a
  // missing file can still be reported ahead of a missing instance.
  std::optional<mods::UploadDestination> destination;
  if (*owner) destination = std::move((*owner)->destination);
  auto received = co_await mods::read_multipart_upload(request, std::move(destination));
  // Must stay ahead of the owner check. A request for an unknown instance without a "file" part
  // gets the 400 for the missing file; with one, it gets the owner's refusal on the next line.
  if (!received) co_return to_response(std::move(received.error()), version);
  if (!*owner) co_return to_response(std::move(owner->error()), version);
  // A known owner implies a destination, and so a kept file; this guards the dereference in the
  // lambda below.
  if (!received->file) co_return to_response(ApiError::internal("The upload was not kept"), version);
  co_return co_await json_on_workers(
      *state,
      [&]() -> std::expected<nlohmann::json, ApiError> {
        const services::PacksContext& packs = (*owner)->packs;
        // Looked up again now that the body is in: a delete meanwhile took the waiting file with it.
        if (auto there = services::owner_still_there(packs.hold_owner); !there) {
          return std::unexpected(mods::mod_service_error_reply(there.error()));
        }
        // The file is moved out of `received`, so the work can run only once. The name is the one
        // the client gave for the part, and the import receives it along with the query's claims.
        return record_uploaded_pack(packs, kind, std::move(*received->file), received->filename, *meta);
      },
      201, version);
}

// The body is parsed before the instance is looked up, so malformed JSON is refused without using
// a worker. `body` stays in this frame while the worker reads it.
asio::awaitable<Reply> install(State state, PackKind kind, RouteRequest& request) {
  auto body = co_await json_body(request, mods::read_install_request);
  if (!body) co_return std::move(body.error());
  const std::string id = path_param(request, "id");
  co_return co_await json_on_workers(
      *state, [&] { return install_instance_pack(*state, id, *body, kind); }, 201, request.message.version());
}

// Success answers without content; the operation returns no value, only a possible error. The file
// name comes straight from the path and is judged by the pack service, not here.
asio::awaitable<Reply> remove(State state, PackKind kind, RouteRequest& request) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  const std::string id = path_param(request, "id");
  const std::string filename = path_param(request, "filename");
  co_return co_await no_content_on_workers(
      *state, [&] { return delete_instance_pack(*state, id, filename, kind); }, version);
}

// Answers for resource packs only, so there is no kind to pass.
asio::awaitable<Reply> server_packs(State state, RouteRequest& request) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  const std::string id = path_param(request, "id");
  co_return co_await json_on_workers(*state, [&] { return server_packs_of_instance(*state, id); }, 200, version);
}

asio::awaitable<Reply> set_server_packs(State state, RouteRequest& request) {
  auto body = co_await json_body(request, read_set_server_pack_request);
  if (!body) co_return std::move(body.error());
  const std::string id = path_param(request, "id");
  // The names are worked out inside the lambda from the parsed body. An empty object {} is a valid
  // request and clears the enforced packs.
  co_return co_await json_on_workers(
      *state, [&] { return set_instance_server_packs(*state, id, server_pack_names(*body)); }, 200,
      request.message.version());
}

}  // namespace

void register_packs_routes(AdminRouterBuilder& builder, const AppState& state) {
  // The handlers run long after this call has returned, so they hold a shared copy and not the
  // caller's reference. Each call passes its own share on to the coroutine, which keeps the state
  // alive across suspensions.
  const auto shared = std::make_shared<const AppState>(state);
  auto& routes = builder.group(RouteGroup::Protected);
  // Registers the same four routes once per kind. `kind` is captured by value, as the loop
  // variable is gone by the time a request arrives.
  for (const PackKind kind : {PackKind::shaderpacks, PackKind::resourcepacks}) {
    // The segment comes from the same function as the listing's JSON member, so path and member
    // cannot drift apart.
    const std::string base = "/api/instances/:id/" + std::string(pack_list_name(kind));
    routes.get(base, [shared, kind](RouteRequest& r) { return list(shared, kind, r); });
    routes.post(base + "/upload", [shared, kind](RouteRequest& r) { return upload(shared, kind, r); });
    routes.post(base + "/install", [shared, kind](RouteRequest& r) { return install(shared, kind, r); });
    routes.del(base + "/:filename", [shared, kind](RouteRequest& r) { return remove(shared, kind, r); });
  }
  // Written out in full and outside the loop, because shader packs have no server-pack route.
  const std::string server_pack = "/api/instances/:id/resourcepacks/server-pack";
  routes.get(server_pack, [shared](RouteRequest& r) { return server_packs(shared, r); });
  routes.post(server_pack, [shared](RouteRequest& r) { return set_server_packs(shared, r); });
}

}  // namespace dravik::server::web::controllers::packs
