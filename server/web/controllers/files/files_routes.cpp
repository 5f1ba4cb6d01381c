/*
 * Answers the HTTP requests for an instance's files by calling the file functions and turning
 * their results into replies. A request enters through serve_endpoint, which settles the user, the
 * instance id and a conflict with other work on the folder, then runs the endpoint bound to the
 * route. The endpoints read the query or the body on the coroutine and hand the blocking file work
 * to the state's workers. An outcome has two levels of failure, the pool's refusal and the work's
 * own error, and each is mapped to a response separately.
 */
#include "server/web/controllers/files/files_routes.hpp"

#include <boost/beast/http/field.hpp>

#include <nlohmann/json.hpp>

#include "server/web/guard/auth_guard.hpp"
#include "server/web/routing/blocking_reply.hpp"
#include "server/web/controllers/files/file_names.hpp"
#include "server/web/controllers/files/file_access.hpp"
#include "server/web/controllers/files/file_changes.hpp"
#include "server/web/controllers/files/file_reading.hpp"
#include "server/web/controllers/files/file_upload.hpp"
#include "server/web/controllers/instances/instance_paths.hpp"
#include "server/web/http/query_reader.hpp"
#include "server/web/routing/route_extractors.hpp"
#include "server/web/routing/route_multipart.hpp"

namespace dravik::server::web::controllers::files {

using namespace dravik::server::web::guard;
using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

using Context = std::shared_ptr<const AppState>;
// One route: the state, the request, the instance id and the signed-in user.
using Endpoint = asio::awaitable<Reply> (*)(Context, RouteRequest&, std::string, std::string);

// The outer level of the outcome says whether the pool ran the work, the inner one whether the
// work succeeded. The outer must be tested first, because the inner result exists only when the
// work ran. Errors are moved out, so the outcome is not to be read again afterwards.
template <class Json>
Response reply_of(BlockingOutcome<std::expected<Json, ApiError>>& outcome, unsigned version) {
  if (!outcome) return pool_refusal(outcome.error(), version);
  if (!*outcome) return to_response(std::move(outcome->error()), version);
  return json_response(**outcome, 200, version);
}

// Callers pass lambdas that refer to their own locals. That holds because they await this
// coroutine at once, so their frames stay alive until the worker is done.
template <class Work>
asio::awaitable<Reply> on_workers(const Context& state, Work work, unsigned version) {
  auto outcome = co_await run_blocking(*state->workers, std::move(work));
  co_return reply_of(outcome, version);
}

// The `path` of the query: required or optional (absent reads as "").
std::expected<std::string, Response> query_path(RouteRequest& request, bool required) {
  std::string path;
  std::optional<std::string> maybe;
  QueryReader reader{request.query};
  if (required) {
    reader.required("path", path);
  } else {
    reader.optional("path", maybe);
  }
  // A failed read comes back as a finished response, so the endpoints return it unchanged.
  if (auto read = read_query(reader, request.message.version()); !read) return std::unexpected(std::move(read.error()));
  // An optional path is never reported as absent: without it in the query the caller gets "" and
  // needs no second check.
  return required ? path : maybe.value_or("");
}

// Both members have their defaults filled in already, so upload_endpoint never deals with an
// absent one.
struct UploadQuery {
  std::string path;
  core::fs::WriteDisposition disposition;
};

// The upload's folder (absent: the server folder) and whether a file of the
// same name there is replaced (`replace`, absent: true).
std::expected<UploadQuery, Response> upload_query(RouteRequest& request) {
  std::optional<std::string> path;
  std::optional<bool> replace;
  QueryReader reader{request.query};
  reader.optional("path", path).optional("replace", replace);
  if (auto read = read_query(reader, request.message.version()); !read) return std::unexpected(std::move(read.error()));
  // disposition_of gets the optional itself, so the default for an absent `replace` is settled
  // there.
  return UploadQuery{path.value_or(""), disposition_of(replace)};
}

// Reads the body of a route that has no use for it. The result runs the other way round from
// std::expected: nullopt means go on, a value is the response to send. Its callers check the query
// first, so a bad query is answered without reading the body.
asio::awaitable<std::optional<Response>> skip_body(RouteRequest& request) {
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  co_return std::nullopt;
}

// list_files yields finished JSON text, which leaves through json_text_response. That is why both
// error levels are unwrapped here and not by on_workers, whose replies end in json_response.
asio::awaitable<Reply> list_endpoint(Context state, RouteRequest& request, std::string id, std::string) {
  auto path = query_path(request, false);
  if (!path) co_return std::move(path.error());
  if (auto refused = co_await skip_body(request)) co_return std::move(*refused);
  const unsigned version = request.message.version();
  auto outcome = co_await run_blocking(*state->workers, [&] { return list_files(*state, id, *path); });
  if (!outcome) co_return pool_refusal(outcome.error(), version);
  if (!*outcome) co_return to_response(std::move(outcome->error()), version);
  co_return json_text_response(std::move(**outcome), 200, version);
}

asio::awaitable<Reply> content_endpoint(Context state, RouteRequest& request, std::string id, std::string) {
  auto path = query_path(request, true);
  if (!path) co_return std::move(path.error());
  if (auto refused = co_await skip_body(request)) co_return std::move(*refused);
  co_return co_await on_workers(state, [&] { return read_file_content(*state, id, *path); }, request.message.version());
}

// Only the opening runs as work on the pool here. The reply then carries the open file itself, so
// its content is not loaded into memory by this endpoint.
asio::awaitable<Reply> download_endpoint(Context state, RouteRequest& request, std::string id, std::string user) {
  const unsigned version = request.message.version();
  auto path = query_path(request, true);
  if (!path) co_return std::move(path.error());
  if (auto refused = co_await skip_body(request)) co_return std::move(*refused);
  auto opened = co_await run_blocking(*state->workers, [&] { return open_download(*state, id, *path, user); });
  if (!opened) co_return pool_refusal(opened.error(), version);
  if (!*opened) co_return to_response(std::move(opened->error()), version);
  // Refers into `opened`, which stays in this frame. The type and the name are read before the
  // file is moved into the reply.
  Download& download = **opened;
  Response head{http::status::ok, version};
  head.set(http::field::content_type, download.content_type);
  head.set(http::field::content_disposition, content_disposition(download.name));
  co_return Reply(std::move(head), FileBody{std::move(download.file), 0, download.length});
}

// The common path of the routes with a JSON body: `reader` turns the body into a request, then
// `work` runs with it on a worker. A body that cannot be read gives json_body's response and no
// work is started. The parsed body stays in this frame while the worker uses it by reference.
template <class Reader, class Work>
asio::awaitable<Reply> json_endpoint(const Context& state, RouteRequest& request, const Reader& reader, Work work) {
  auto body = co_await json_body(request, reader);
  if (!body) co_return std::move(body.error());
  co_return co_await on_workers(state, [&] { return work(*body); }, request.message.version());
}

// The co_await is needed: the lambda refers to the state, the id and the user in this frame, and
// returning the awaitable without awaiting it would end them before the work ran. The same holds
// for the other endpoints that use json_endpoint.
asio::awaitable<Reply> save_endpoint(Context state, RouteRequest& request, std::string id, std::string user) {
  co_return co_await json_endpoint(state, request, read_save_content_request,
                                   [&](const auto& body) { return save_file_content(*state, id, body, user); });
}

asio::awaitable<Reply> create_endpoint(Context state, RouteRequest& request, std::string id, std::string user) {
  co_return co_await json_endpoint(state, request, read_create_request,
                                   [&](const auto& body) { return create_file(*state, id, body, user); });
}

asio::awaitable<Reply> delete_endpoint(Context state, RouteRequest& request, std::string id, std::string user) {
  co_return co_await json_endpoint(state, request, read_delete_request,
                                   [&](const auto& body) { return delete_path(*state, id, body, user); });
}

// copy_path takes no user, but the unnamed parameter must stay: the signature has to match
// Endpoint for route_to to accept the function. Copy and move share one reader, so their bodies
// have the same shape.
asio::awaitable<Reply> copy_endpoint(Context state, RouteRequest& request, std::string id, std::string) {
  co_return co_await json_endpoint(state, request, read_copy_move_request,
                                   [&](const auto& body) { return copy_path(*state, id, body); });
}

asio::awaitable<Reply> move_endpoint(Context state, RouteRequest& request, std::string id, std::string) {
  co_return co_await json_endpoint(state, request, read_copy_move_request,
                                   [&](const auto& body) { return move_path(*state, id, body); });
}

asio::awaitable<Reply> sync_toggle_endpoint(Context state, RouteRequest& request, std::string id, std::string) {
  co_return co_await json_endpoint(state, request, read_sync_toggle_request,
                                   [&](const auto& body) { return toggle_sync(*state, id, body); });
}

// The form, the query, the hidden names and the folder are all checked before read_multipart, so a
// request refused by them has no part read. After that files may already be written when something
// fails, so each later error passes through the writer, which can name them in the answer.
asio::awaitable<Reply> upload_endpoint(Context state, RouteRequest& request, std::string id, std::string) {
  const unsigned version = request.message.version();
  // The body's form first: a request that is no upload resolves and creates nothing.
  if (auto boundary = multipart_boundary_of(request); !boundary) co_return std::move(boundary.error());
  auto query = upload_query(request);
  if (!query) co_return std::move(query.error());
  if (auto hidden = refuse_hidden_names(query->path); !hidden) co_return to_response(std::move(hidden.error()), version);
  auto folder = co_await run_blocking(*state->workers, [&] { return jailed(*state, id, query->path); });
  if (!folder) co_return pool_refusal(folder.error(), version);
  if (!*folder) co_return to_response(std::move(folder->error()), version);
  // The writer stays in this frame across both awaits: the parser feeds it first, then a worker
  // calls finish on it by reference.
  UploadWriter writer(*state, std::move(**folder), query->disposition);
  auto read = co_await read_multipart(request, writer);
  // Tested before `read`: when the writer stopped the parse, `read` can hold an error too, and the
  // writer's own error is the more exact answer.
  if (writer.failure()) co_return to_response(writer.naming_written(*writer.failure()), version);
  if (!read) {
    writer.name_written(read.error());
    co_return std::move(read.error());
  }
  // Reached only when the whole form was read without an error, so a body that breaks off never
  // gets to finish.
  auto finished = co_await run_blocking(*state->workers, [&] { return writer.finish(); });
  if (!finished) {
    // The refusal is already a response, so the names are added to it in place; an ApiError goes
    // through naming_written before it is turned into one.
    Response refusal = pool_refusal(finished.error(), version);
    writer.name_written(refusal);
    co_return refusal;
  }
  if (!*finished) co_return to_response(writer.naming_written(std::move(finished->error())), version);
  co_return json_response(nlohmann::json{{"uploaded", writer.written()}}, 200, version);
}

// The gate in front of every file endpoint. The user is checked first, so without one neither the
// id nor the instance is looked at.
asio::awaitable<Reply> serve_endpoint(Context state, Endpoint endpoint, RouteRequest& request) {
  auto caller = require_current_user(request.extensions.find<CurrentUser>());
  if (!caller) co_return to_response(std::move(caller.error()), request.message.version());
  std::string id = path_param(request, "id");
  // A restore replaces the whole folder and a delete removes it: a change
  // would be lost or mixed in, and even a read recreates the server folder a
  // restore has just moved.
  if (auto busy = state->instances->files_conflict(id)) {
    // The conflict is a registry error, so its status comes from the instances controller's
    // mapping and is not chosen here.
    co_return to_response(instances::api_error_from_registry_error(*busy), request.message.version());
  }
  // The endpoint takes these by value, so they live in its own frame and its lambdas may refer to
  // them.
  co_return co_await endpoint(std::move(state), request, std::move(id), std::move(caller->username));
}

// The lambda is no coroutine itself: it copies its captures into serve_endpoint's frame, so a
// running request does not depend on the lambda. The shared pointer it holds keeps the state alive
// for as long as the handler exists.
RouteHandler route_to(const Context& state, Endpoint endpoint) {
  return [state, endpoint](RouteRequest& request) { return serve_endpoint(state, endpoint, request); };
}

}  // namespace

// The state is copied once and the handlers share that copy, so they do not depend on the caller's
// reference. A member the caller replaces later does not change for them.
void register_files_routes(AdminRouterBuilder& builder, const AppState& state) {
  const auto context = std::make_shared<const AppState>(state);
  // Upload alone lifts the body limit; the other routes keep the default options.
  builder.group(RouteGroup::Protected)
      .get("/api/instances/:id/files", route_to(context, list_endpoint))
      .get("/api/instances/:id/files/content", route_to(context, content_endpoint))
      .put("/api/instances/:id/files/content", route_to(context, save_endpoint))
      .get("/api/instances/:id/files/download", route_to(context, download_endpoint))
      .post("/api/instances/:id/files/create", route_to(context, create_endpoint))
      .post("/api/instances/:id/files/delete", route_to(context, delete_endpoint))
      .post("/api/instances/:id/files/copy", route_to(context, copy_endpoint))
      .post("/api/instances/:id/files/move", route_to(context, move_endpoint))
      .post("/api/instances/:id/files/upload", route_to(context, upload_endpoint), RouteOptions{.body_limit = kNoBodyLimit})
      .post("/api/instances/:id/files/sync-toggle", route_to(context, sync_toggle_endpoint));
}

}  // namespace dravik::server::web::controllers::files
