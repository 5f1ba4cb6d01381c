/*
 * Serves the steps of a server import: analyse an uploaded archive, commit it as an instance, or
 * discard it. The handlers read the request on the coroutine and run the service on the state's
 * workers. A service error gets its status from the mapping function of its own step, since one
 * kind can need a different status in each. The service is looked up for each request, because the
 * state may hold none.
 */
#include "server/web/controllers/import/import_routes.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/services/import/import_analysis_json.hpp"
#include "server/services/import/import_service.hpp"
#include "server/web/controllers/import/import_commit_request.hpp"
#include "server/web/controllers/import/import_upload.hpp"
#include "server/web/controllers/instances/instance_views.hpp"
#include "server/web/routing/blocking_reply.hpp"
#include "server/web/routing/route_extractors.hpp"

namespace dravik::server::web::controllers::import_ {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace {

namespace asio = boost::asio;

using State = std::shared_ptr<const AppState>;

// Start-up always builds the service; a state without one answers, never crashes.
constexpr std::string_view kNoImportService = "Server imports are not available.";

// The pointer is not owned: the state keeps the service, so it may be used only while the state is
// held. The handlers hold their shared pointer until the request ends.
std::expected<services::ImportService*, ApiError> import_service_of(const AppState& state) {
  if (!state.imports) return std::unexpected(ApiError::internal(std::string(kNoImportService)));
  return state.imports.get();
}

// The upload waits in the staging root, beside the import folder it becomes;
// the analysis and the upload's removal both run on a worker.
asio::awaitable<Reply> analyze(State state, RouteRequest& request) {
  const unsigned version = request.message.version();
  // Looked up before the body is read, unlike in commit, because the upload needs the service's
  // staging root as its folder.
  auto service = import_service_of(*state);
  if (!service) co_return to_response(std::move(service.error()), version);
  services::ImportService* imports = *service;
  auto received = co_await receive_server_archive(request, imports->staging_root());
  if (!received) co_return std::move(received.error());
  // An optional, so that the worker can drop the file early. If the pool refuses the work, the
  // file is still held here and is removed when this coroutine ends.
  std::optional<TempFile> upload(std::move(*received));
  auto outcome = co_await run_blocking(*state->workers, [&]() -> std::expected<std::string, ApiError> {
    auto analysis = imports->analyze(upload->path());
    // The path is not used after analyze returns. Dropping the file before the error check removes
    // it on success and failure alike.
    upload.reset();
    if (!analysis) return std::unexpected(api_error_from_analysis_error(analysis.error()));
    return services::import_analysis_json(*analysis);
  });
  if (!outcome) co_return pool_refusal(outcome.error(), version);
  if (!*outcome) co_return to_response(std::move(outcome->error()), version);
  co_return json_text_response(std::move(**outcome), 200, version);
}

// 201 with the new instance's view and a sentence for each step that failed
// without failing the commit.
asio::awaitable<Reply> commit(State state, RouteRequest& request) {
  auto body = co_await json_body(request, read_import_commit_request);
  if (!body) co_return std::move(body.error());
  const unsigned version = request.message.version();
  co_return co_await json_on_workers(
      *state,
      [&]() -> std::expected<nlohmann::json, ApiError> {
        // Here the lookup is part of the work, so a missing service is answered the same way as an
        // error of the commit.
        auto service = import_service_of(*state);
        if (!service) return std::unexpected(std::move(service.error()));
        auto committed = (*service)->commit(*body);
        if (!committed) return std::unexpected(api_error_from_commit_error(committed.error()));
        auto view = instances::build_instance_view(*state->instances, committed->instance);
        // Set on each success, so the member is there even when no step failed.
        view["warnings"] = committed->warnings;
        return view;
      },
      201, version);
}

// The service's answer has three forms: an error, false for a session it does not find, which
// becomes 404 with the id, and true, which is answered without content.
asio::awaitable<Reply> discard(State state, RouteRequest& request) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  const std::string import_id = path_param(request, "import_id");
  co_return co_await no_content_on_workers(
      *state,
      [&]() -> std::expected<void, ApiError> {
        auto service = import_service_of(*state);
        if (!service) return std::unexpected(std::move(service.error()));
        auto discarded = (*service)->discard(import_id);
        if (!discarded) return std::unexpected(api_error_from_discard_error(discarded.error()));
        if (!*discarded) {
          return std::unexpected(ApiError::not_found(fmt::format(fmt::runtime(kImportSessionNotFound), import_id)));
        }
        return {};
      },
      version);
}

}  // namespace

ApiError api_error_from_analysis_error(const services::ImportError& error) {
  return ApiError::bad_request(error.message);
}

// The switch has no default, so a compiler can warn when a new kind is added. The last three kinds
// leave it and share the 400 below, which also covers a value outside the enum.
ApiError api_error_from_commit_error(const services::ImportError& error) {
  using Kind = services::ImportError::Kind;
  switch (error.kind) {
    case Kind::NotFound:
      return ApiError::not_found(error.message);
    case Kind::Conflict:
      return ApiError::conflict(error.message);
    case Kind::InvalidInput:
    case Kind::Archive:
    case Kind::Io:
      break;
  }
  return ApiError::bad_request(error.message);
}

// A session that was not found does not pass through here when discard reports it as false; the
// handler answers that itself.
ApiError api_error_from_discard_error(const services::ImportError& error) {
  if (error.kind == services::ImportError::Kind::Conflict) return ApiError::conflict(error.message);
  return ApiError::internal(error.message);
}

void register_import_routes(AdminRouterBuilder& builder, const AppState& state) {
  const auto shared = std::make_shared<const AppState>(state);
  auto& routes = builder.group(RouteGroup::Protected);
  const std::string base = "/api/instances/import";
  // The analysis upload streams to a file and so carries no body limit; commit and discard keep
  // the default options.
  routes.post(base + "/analyze", [shared](RouteRequest& r) { return analyze(shared, r); },
              RouteOptions{.body_limit = kNoBodyLimit});
  routes.post(base + "/commit", [shared](RouteRequest& r) { return commit(shared, r); });
  routes.del(base + "/:import_id", [shared](RouteRequest& r) { return discard(shared, r); });
}

}  // namespace dravik::server::web::controllers::import_
