/*
 * Binds the launcher endpoints to their handlers: status, manifest, synced configs, mod and pack
 * downloads, wakeup and join intent. The handlers defined here read the request body first, then
 * work out the instance and hand file work to the worker pool, so the event loop is not blocked. A
 * pool result has two layers: the outer error means the pool refused the job, the inner one that
 * the job itself failed. These handlers share one immutable AppState copy made at registration.
 */
#include "server/web/controllers/launcher/launcher_routes.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include <fmt/format.h>

#include <memory>
#include <string>

#include "server/net/address_key.hpp"
#include "server/services/manifest/instance_bom_store.hpp"
#include "server/services/manifest/served_bom.hpp"
#include "server/services/resolver/instance_resolver.hpp"
#include "server/web/controllers/files/file_names.hpp"
#include "server/web/controllers/instances/client_sync_context.hpp"
#include "server/web/controllers/launcher/join_intent_controller.hpp"
#include "server/web/controllers/launcher/launcher_downloads.hpp"
#include "server/web/controllers/launcher/launcher_host.hpp"
#include "server/web/controllers/launcher/launcher_status.hpp"
#include "server/web/controllers/launcher/synced_config.hpp"
#include "server/web/controllers/launcher/wakeup.hpp"
#include "server/web/http/connection_client.hpp"
#include "server/web/routing/blocking_reply.hpp"
#include "server/web/routing/route_extractors.hpp"

namespace dravik::server::web::controllers::launcher {

using namespace dravik::server::web::controllers::instances;

using namespace dravik::server::net;
using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace asio = boost::asio;

namespace {

using State = std::shared_ptr<const AppState>;

// The instance a launcher request is about: from the Host header, or from
// the leading path segment when the route has one.
std::optional<core::model::InstanceConfig> resolve(const AppState& state, const RouteRequest& request) {
  // A route with a leading segment is decided by that segment alone: if it resolves to no
  // instance, the Host header is not consulted as a second choice.
  if (const std::string* segment = request.param("port")) {
    return services::resolver::resolve_instance_segment(*state.instances, *segment);
  }
  const auto host = launcher_host(request.message);
  // The view points into the local `host`, which stays alive until this call has returned.
  return services::resolver::resolve_instance_from_host(
      *state.config, *state.instances, host ? std::optional<std::string_view>(*host) : std::nullopt);
}

// Uses resolve directly, so a request that names no instance reaches build_status_json as "none"
// and is not redirected to the active instance. The job borrows `state` and `request` from this
// coroutine's frame, so it must finish before the co_await does.
asio::awaitable<Reply> status(State state, RouteRequest& request) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  auto outcome = co_await run_blocking(*state->workers, [&] { return build_status_json(*state, resolve(*state, request)); });
  if (!outcome) co_return pool_refusal(outcome.error(), version);
  co_return json_response(*outcome, 200, version);
}

constexpr std::string_view kBomContentType = "application/json; charset=utf-8";

// The instance whose manifest is served: the one the request names, else the
// active one; none means the legacy server's manifest. Registry lookups only.
std::optional<core::model::InstanceConfig> served_instance(const AppState& state, const RouteRequest& request) {
  auto instance = resolve(state, request);
  // This fallback separates the manifest and the downloads from status and synced configs, which
  // take the result of resolve as it is. Manifest and downloads must keep using the same choice,
  // or a launcher would be offered files of one instance and sent to look in another.
  if (!instance) instance = state.instances->active_instance();
  return instance;
}

// The manifest's store as already made, without touching a file; none when
// the instance's store has not been made yet.
std::shared_ptr<services::BomStore> known_store(const AppState& state,
                                                const std::optional<core::model::InstanceConfig>& instance) {
  if (!instance) return state.bom;
  return services::find_instance_bom_store(*state.bom_stores, *state.instances, instance->id);
}

// Unlike known_store, this builds the instance's sync context to get at the store, so bom calls it
// only inside a worker job.
std::shared_ptr<services::BomStore> served_store(const AppState& state,
                                                 const std::optional<core::model::InstanceConfig>& instance) {
  if (!instance) return state.bom;
  return client_sync_context(state, *instance).bom;
}

// The body is shared, not copied: many replies can send the same manifest text, and each holds a
// reference that keeps it alive until it is done. The text is const because other replies may be
// reading it.
Reply bom_reply(std::shared_ptr<const std::string> body, unsigned version) {
  Response head{boost::beast::http::status::ok, version};
  head.set(boost::beast::http::field::content_type, kBomContentType);
  return Reply::with_shared_body(std::move(head), std::move(body));
}

// A launcher asks for the same manifest over and over: while the kept copy is
// still valid it is sent from the event loop as it lies, without the pool.
asio::awaitable<Reply> bom(State state, RouteRequest& request) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  const auto instance = served_instance(*state, request);
  // The short path needs both a store that already exists and a copy in it that is still valid; if
  // either is missing, the request goes on to the pool below.
  if (const auto store = known_store(*state, instance)) {
    if (auto kept = services::kept_served_bom(*store)) co_return bom_reply(std::move(kept), version);
  }
  auto outcome =
      co_await run_blocking(*state->workers, [&] { return services::served_bom_json(*served_store(*state, instance)); });
  if (!outcome) co_return pool_refusal(outcome.error(), version);
  // The pool ran the job but the manifest could not be produced, which is answered as an internal
  // error, unlike the refusal above.
  if (!*outcome) co_return to_response(ApiError::internal(std::move(outcome->error())), version);
  co_return bom_reply(std::move(**outcome), version);
}

// The config path as sent: the request path after its route prefix, or the
// whole path (which the path rule then refuses as absolute).
std::string_view config_path_of(const RouteRequest& request) {
  // With the segment "25566", the path "/25566/files/configs/a/b.toml" loses
  // "/25566/files/configs/" and leaves "a/b.toml". The result is a view into request.path, so it
  // is valid only as long as the request is.
  std::string prefix = "/files/configs/";
  if (const std::string* segment = request.param("port")) prefix = "/" + *segment + prefix;
  std::string_view path = request.path;
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  return path;
}

asio::awaitable<Reply> synced_config(State state, RouteRequest& request) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  // The file is opened on a worker and only the open descriptor comes back, so the path is not
  // resolved a second time when the reply is sent.
  auto outcome = co_await run_blocking(*state->workers, [&] {
    return open_synced_config(*state, config_path_of(request), resolve(*state, request));
  });
  if (!outcome) co_return pool_refusal(outcome.error(), version);
  if (!*outcome) co_return to_response(outcome->error(), version);
  Response head{boost::beast::http::status::ok, version};
  head.set(boost::beast::http::field::content_type, (*outcome)->content_type);
  // The descriptor moves into the reply, which owns it from here on; the content type has to be
  // read before `outcome` goes away with this frame.
  co_return Reply(std::move(head), FileBody{std::move((*outcome)->fd), 0, (*outcome)->size});
}

// A mod jar (no pack kind) or a pack archive of the instance the request
// names, else of the active instance, else of the legacy server.
asio::awaitable<Reply> offered_file(State state, std::optional<services::PackKind> pack, RouteRequest& request) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  // A reference into the request, which the job below uses as well, so the request must stay in
  // place until the job is done.
  const std::string& requested = path_param(request, "filename");
  auto outcome = co_await run_blocking(*state->workers, [&] {
    const auto instance = served_instance(*state, request);
    return pack ? open_pack_download(*state, requested, *pack, instance)
                : open_mod_download(*state, requested, instance);
  });
  if (!outcome) co_return pool_refusal(outcome.error(), version);
  if (!*outcome) co_return to_response(outcome->error(), version);
  LauncherDownload& download = **outcome;
  Response head{boost::beast::http::status::ok, version};
  head.set(boost::beast::http::field::content_type, download.content_type);
  // Uses the sanitized name the file was opened under, not the name as the launcher sent it.
  head.set(boost::beast::http::field::content_disposition, files::content_disposition(download.name));
  co_return Reply(std::move(head), FileBody{std::move(download.fd), 0, download.size});
}

asio::awaitable<Reply> wakeup(State state, RouteRequest& request) {
  const unsigned version = request.message.version();
  auto body = co_await json_body(request, read_wakeup_request);
  if (!body) co_return std::move(body.error());
  // The join intent's budget, under the same key (an IPv6 client by its /64).
  const std::string key = address_key(address_text(client_address(request.connection)));
  // Checked on the event loop before any job is queued, so a client over its budget takes up no
  // worker.
  if (auto allowed = state->wake_limiter->check(key); !allowed) {
    co_return to_response(
        ApiError::too_many_requests(fmt::format(fmt::runtime(kWakeLimited), allowed.error().retry_after_seconds)),
        version);
  }
  co_return co_await json_on_workers(*state, [&] { return wake_instance(*state, *body); }, 200, version);
}

}  // namespace

void register_launcher_routes(AdminRouterBuilder& builder, const AppState& state) {
  // The handlers live on after this call, so they cannot keep the `state` reference; they share
  // this copy, and each coroutine takes its own pointer to it by value.
  const auto shared = std::make_shared<const AppState>(state);
  auto& client = builder.group(RouteGroup::ClientFacing);
  auto& open = builder.group(RouteGroup::Public);
  // Captures a whole AppState instead of the shared pointer, because join_intent_handler takes its
  // state by value and so works on its own copy per request.
  auto join_intent = [state](Request request, ConnectionInfo connection) {
    return join_intent_handler(state, std::move(request), std::move(connection));
  };
  // One handler serves all three paths: the id or port in the path is not read, and the body alone
  // names the instance.
  open.post("/api/join-intent", buffered(join_intent))
      .post("/api/instances/:id/join-intent", buffered(join_intent))
      .post("/:port/api/join-intent", buffered(join_intent));
  // Each route is registered twice, for example as "/status" and "/:port/status"; the parameter
  // must be called "port", since resolve and config_path_of look it up by that name.
  for (const std::string prefix : {"", "/:port"}) {
    client.get(prefix + "/status", [shared](RouteRequest& r) { return status(shared, r); });
    client.get(prefix + "/bom", [shared](RouteRequest& r) { return bom(shared, r); });
    client.get(prefix + "/files/configs/*path", [shared](RouteRequest& r) { return synced_config(shared, r); });
    client.get(prefix + "/files/mods/:filename",
               [shared](RouteRequest& r) { return offered_file(shared, std::nullopt, r); });
    // `kind` is captured by value because the handler runs long after the loop variable is gone.
    // The folder name becomes a fixed part of the route, so a request for any other pack folder
    // matches neither of these routes.
    for (const auto kind : {services::PackKind::shaderpacks, services::PackKind::resourcepacks}) {
      const std::string folder = kind == services::PackKind::shaderpacks ? "shaderpacks" : "resourcepacks";
      client.get(prefix + "/files/" + folder + "/:filename",
                 [shared, kind](RouteRequest& r) { return offered_file(shared, kind, r); });
    }
    open.post(prefix + "/api/wakeup", [shared](RouteRequest& r) { return wakeup(shared, r); });
  }
}

}  // namespace dravik::server::web::controllers::launcher
