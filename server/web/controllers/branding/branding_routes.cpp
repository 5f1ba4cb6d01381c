/*
 * Serves the branding images of an instance: signed-in callers query, upload and delete them, and
 * clients download them. Each handler is a coroutine that pushes its blocking step to the worker
 * pool through run_blocking and turns the result into a reply. An upload takes two such steps with
 * the body read between them, while a download first works out which instance is meant. The
 * handlers share one copy of the application state, made at registration.
 */
#include "server/web/controllers/branding/branding_routes.hpp"

#include <boost/beast/http/field.hpp>

#include <memory>
#include <string>

#include "server/services/resolver/instance_resolver.hpp"
#include "server/web/guard/auth_guard.hpp"
#include "server/web/routing/blocking_reply.hpp"
#include "server/web/controllers/branding/branding_downloads.hpp"
#include "server/web/controllers/branding/branding_flows.hpp"
#include "server/web/controllers/branding/branding_upload.hpp"
#include "server/web/controllers/launcher/launcher_host.hpp"
#include "server/web/routing/route_extractors.hpp"

namespace dravik::server::web::controllers::branding {

using namespace dravik::server::web::guard;
using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace asio = boost::asio;
namespace http = boost::beast::http;
using services::BrandingKind;

namespace {

using State = std::shared_ptr<const AppState>;

// A blocking step can fail on two levels: the outer outcome is empty when the pool refused the
// work, the inner one when the step itself returned an ApiError. The outer level has to be tested
// first, because the inner value exists only if the step ran.
template <class Value>
Response reply_of(const BlockingOutcome<std::expected<Value, ApiError>>& outcome, unsigned version) {
  if (!outcome) return pool_refusal(outcome.error(), version);
  if (!*outcome) return to_response(outcome->error(), version);
  return json_response(**outcome, 200, version);
}

asio::awaitable<Reply> query(State state, RouteRequest& request) {
  const unsigned version = request.message.version();
  // The caller is needed just as a gate here; the reply does not depend on who it is.
  if (auto caller = require_current_user(request.extensions.find<CurrentUser>()); !caller) {
    co_return to_response(std::move(caller.error()), version);
  }
  const std::string id = path_param(request, "id");
  auto outcome = co_await run_blocking(*state->workers, [&] { return branding_query(*state, id); });
  co_return reply_of(outcome, version);
}

asio::awaitable<Reply> upload(State state, BrandingKind kind, RouteRequest& request) {
  const unsigned version = request.message.version();
  auto caller = require_current_user(request.extensions.find<CurrentUser>());
  if (!caller) co_return to_response(std::move(caller.error()), version);
  const std::string id = path_param(request, "id");
  // Runs before the body is read, so an upload this step refuses is answered without receiving the
  // file.
  auto folders = co_await run_blocking(*state->workers, [&] { return prepare_upload(*state, id, kind); });
  if (!folders) co_return pool_refusal(folders.error(), version);
  if (!*folders) co_return to_response(folders->error(), version);
  // The ceiling depends on the kind. Reading stops one byte past it, which lets accept_upload tell
  // an image of exactly the allowed size from one that is too large.
  auto received = co_await receive_first_filled_part(request, services::branding_ceiling(kind));
  if (!received) co_return std::move(received.error());
  // Borrowed from `received`, which stays in this coroutine's frame until the worker is done. Null
  // means no field had any content, and accept_upload has to handle that.
  const TempFile* file = received->file ? &*received->file : nullptr;
  // Capturing by reference works because the coroutine stays suspended, with its locals alive,
  // until the step has finished.
  auto outcome = co_await run_blocking(*state->workers, [&] {
    return accept_upload(*state, id, kind, **folders, file, received->received, caller->username);
  });
  co_return reply_of(outcome, version);
}

asio::awaitable<Reply> remove(State state, BrandingKind kind, RouteRequest& request) {
  const unsigned version = request.message.version();
  auto caller = require_current_user(request.extensions.find<CurrentUser>());
  if (!caller) co_return to_response(std::move(caller.error()), version);
  // The body is read to its end although its content is not used; a body that cannot be read ends
  // the request before anything is deleted.
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  const std::string id = path_param(request, "id");
  auto outcome = co_await run_blocking(*state->workers, [&] { return remove_branding(*state, id, kind, caller->username); });
  co_return reply_of(outcome, version);
}

// Which instance a download is for: resolved from the Host header, or from
// the named path segment.
struct Chooser {
  std::string segment_param;  // empty: by Host
};

// Returns the id from the instance's config rather than the text in the request. A Host header
// that is absent is passed on as nullopt, so the resolver decides what that means. Blocking work
// may be involved, so download calls this on a worker.
std::optional<std::string> chosen_id(const AppState& state, const Chooser& chooser, const RouteRequest& request) {
  std::optional<core::model::InstanceConfig> found;
  if (chooser.segment_param.empty()) {
    const auto host = launcher::launcher_host(request.message);
    found = services::resolver::resolve_instance_from_host(*state.config, *state.instances,
                                                           host ? std::optional<std::string_view>(*host) : std::nullopt);
  } else {
    found = services::resolver::resolve_instance_segment(*state.instances, path_param(request, chooser.segment_param));
  }
  if (!found) return std::nullopt;
  return found->id;
}

// The image streamed from the descriptor its ETag was computed from.
Reply image_reply(BrandingDownload image, unsigned version) {
  Response head{http::status::ok, version};
  head.set(http::field::content_type, image.content_type);
  head.set(http::field::cache_control, kBrandingCacheControl);
  head.set(http::field::etag, image.etag);
  // The body starts at offset 0 and runs for the size recorded with the open descriptor. The reply
  // takes over that descriptor.
  return Reply(std::move(head), FileBody{std::move(image.fd), 0, image.size});
}

// There is no caller check here, unlike in the handlers above. An instance that cannot be resolved
// is passed to open_branding_download as nullopt, which produces the reply for that case too.
asio::awaitable<Reply> download(State state, BrandingKind kind, Chooser chooser, RouteRequest& request) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  auto outcome = co_await run_blocking(*state->workers, [&] {
    return open_branding_download(*state, chosen_id(*state, chooser, request), kind);
  });
  if (!outcome) co_return pool_refusal(outcome.error(), version);
  if (!*outcome) co_return to_response(outcome->error(), version);
  co_return image_reply(std::move(**outcome), version);
}

}  // namespace

void register_branding_routes(AdminRouterBuilder& builder, const AppState& state) {
  // Each handler holds this pointer, so the state lives as long as the last registered route.
  const auto shared = std::make_shared<const AppState>(state);
  // Lifts the router's body limit for uploads; the amount kept is bounded by the kind's ceiling in
  // receive_first_filled_part instead.
  const RouteOptions unlimited{.body_limit = kNoBodyLimit};
  auto& protected_routes = builder.group(RouteGroup::Protected);
  protected_routes.get("/api/instances/:id/branding", [shared](RouteRequest& r) { return query(shared, r); });
  auto& client = builder.group(RouteGroup::ClientFacing);
  for (const BrandingKind kind : {BrandingKind::icon, BrandingKind::banner}) {
    const std::string name(services::kind_name(kind));
    // For the icon this gives /api/instances/:id/branding/icon. The same path is registered in two
    // groups: POST and DELETE as protected routes, GET as a client-facing one.
    const std::string admin_path = "/api/instances/:id/branding/" + name;
    protected_routes.post(admin_path, [shared, kind](RouteRequest& r) { return upload(shared, kind, r); }, unlimited);
    protected_routes.del(admin_path, [shared, kind](RouteRequest& r) { return remove(shared, kind, r); });
    client.get("/files/branding/" + name,
               [shared, kind](RouteRequest& r) { return download(shared, kind, Chooser{}, r); });
    // The parameter name in the Chooser has to match the one in the path, since chosen_id looks
    // the segment up by it.
    client.get("/:port/files/branding/" + name,
               [shared, kind](RouteRequest& r) { return download(shared, kind, Chooser{"port"}, r); });
    client.get(admin_path, [shared, kind](RouteRequest& r) { return download(shared, kind, Chooser{"id"}, r); });
  }
}

}  // namespace dravik::server::web::controllers::branding
