/*
 * Handles the HTTP side of mod search, version and file listings, and installs, leaving the
 * platform work to the flow functions. A handler notes its target, reads the query and body,
 * refuses input it can judge by itself, and then passes a lambda to with_context, which finds the
 * mods context and runs the lambda on the worker pool. The first step that fails becomes the
 * reply, so the order of steps decides which error a caller sees. Registration makes one const
 * copy of the application state and shares it among the routes.
 */
#include "server/web/controllers/mods/mod_platform_routes.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/web/controllers/mods/install_request.hpp"
#include "server/web/controllers/mods/mod_contexts.hpp"
#include "server/web/controllers/mods/mod_platform_flows.hpp"
#include "server/web/http/query_reader.hpp"
#include "server/web/routing/blocking_reply.hpp"
#include "server/web/routing/route_extractors.hpp"

namespace dravik::server::web::controllers::mods {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace {

namespace asio = boost::asio;

using State = std::shared_ptr<const AppState>;
using JsonOutcome = std::expected<nlohmann::json, ApiError>;

// Looks the context up and runs `work` with it on the worker pool; its JSON
// is answered with `status`, its error as the error's kind answers.
template <class Work>
asio::awaitable<Reply> with_context(const State& state, const RouteTarget& source, Work work, unsigned status,
                                    unsigned version) {
  // The lambda borrows state, source and work by reference. They stay valid because this
  // coroutine, and the handler awaiting it, keep their frames while the worker runs.
  co_return co_await json_on_workers(
      *state,
      [&]() -> JsonOutcome {
        // The lookup runs on the worker too, so it may block. When it fails, work is not called
        // and no platform is asked.
        auto mods = mods_context_of(*state, source);
        if (!mods) return std::unexpected(std::move(mods.error()));
        return work(*mods);
      },
      status, version);
}

asio::awaitable<Reply> search(State state, RouteRequest& request) {
  const unsigned version = request.message.version();
  const RouteTarget source = route_target(request);
  ModSearchQuery query;
  QueryReader reader{request.query};
  reader.optional("query", query.query)
      .optional("mcVersion", query.mc_version)
      .optional("loader", query.loader)
      .optional("origin", query.origin)
      .optional("type", query.type);
  if (auto read = read_query(reader, version); !read) co_return std::move(read.error());
  // The search takes nothing from the body, but a body that cannot be read still ends the request
  // here, before a worker is used.
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  // A target with an instance id gets the short notice; one without gets the text that also says
  // where to add a key.
  const std::string_view notice = source.id ? kSearchNoKeyNotice : kHostSearchNoKeyNotice;
  co_return co_await with_context(
      state, source, [&](const services::ModsContext& mods) { return search_mods(mods, query, notice); }, 200,
      version);
}

asio::awaitable<Reply> modrinth_versions(State state, RouteRequest& request) {
  const unsigned version = request.message.version();
  const RouteTarget source = route_target(request);
  ModrinthVersionsQuery query;
  QueryReader reader{request.query};
  reader.optional("projectId", query.project_id)
      .optional("mcVersion", query.mc_version)
      .optional("loader", query.loader);
  if (auto read = read_query(reader, version); !read) co_return std::move(read.error());
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  // Checked ahead of with_context, so a request without projectId gets its 400 even when the
  // instance does not exist either.
  if (auto checked = check_versions_query(query); !checked) co_return to_response(std::move(checked.error()), version);
  co_return co_await with_context(
      state, source, [&](const services::ModsContext& mods) { return list_modrinth_versions(mods, query); }, 200,
      version);
}

asio::awaitable<Reply> curseforge_files(State state, RouteRequest& request) {
  const unsigned version = request.message.version();
  const RouteTarget source = route_target(request);
  std::optional<std::string> mod_id_text;
  QueryReader reader{request.query};
  reader.optional("modId", mod_id_text);
  if (auto read = read_query(reader, version); !read) co_return std::move(read.error());
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  // The id is parsed on this side of the worker call, so the lambda below can dereference mod_id
  // without another test.
  const auto mod_id = curseforge_files_mod_id(mod_id_text);
  if (!mod_id) co_return to_response(std::move(mod_id.error()), version);
  co_return co_await with_context(
      state, source, [&](const services::ModsContext& mods) { return list_curseforge_files(mods, *mod_id); }, 200,
      version);
}

asio::awaitable<Reply> install(State state, RouteRequest& request) {
  const unsigned version = request.message.version();
  const RouteTarget source = route_target(request);
  auto body = co_await json_body(request, read_install_request);
  if (!body) co_return std::move(body.error());
  if (auto checked = check_install_request(*body); !checked) co_return to_response(std::move(checked.error()), version);
  // The lambda refers to the parsed body in this frame instead of copying it. Success answers 201,
  // where the listings answer 200.
  co_return co_await with_context(
      state, source, [&](const services::ModsContext& mods) { return install_mod(mods, *body); }, 201, version);
}

// Reads the same body type as install but applies the modpack check, so the fields that must be
// present differ between the two routes.
asio::awaitable<Reply> modpack_install(State state, RouteRequest& request) {
  const unsigned version = request.message.version();
  const RouteTarget source = route_target(request);
  auto body = co_await json_body(request, read_install_request);
  if (!body) co_return std::move(body.error());
  if (auto checked = check_modpack_request(*body); !checked) co_return to_response(std::move(checked.error()), version);
  co_return co_await with_context(
      state, source, [&](const services::ModsContext& mods) { return install_modpack(mods, *body); }, 201, version);
}

using Endpoint = asio::awaitable<Reply> (*)(State, RouteRequest&);

// The endpoint takes State by value, so each call puts its own shared pointer into the coroutine
// frame and the state outlives the handler call. The request is passed by reference and must live
// until the reply is ready.
RouteHandler route_to(const State& state, Endpoint endpoint) {
  return [state, endpoint](RouteRequest& request) { return endpoint(state, request); };
}

}  // namespace

void register_mod_platform_routes(AdminRouterBuilder& builder, const AppState& state) {
  const auto shared = std::make_shared<const AppState>(state);
  auto& routes = builder.group(RouteGroup::Protected);
  // Both prefixes get the same handlers; what differs is whether the path carries an instance id,
  // which the handlers see through route_target.
  for (const std::string prefix : {"/api/instances/:id/mods", "/api/mods"}) {
    routes.get(prefix + "/search", route_to(shared, search))
        .get(prefix + "/modrinth/versions", route_to(shared, modrinth_versions))
        .get(prefix + "/curseforge/files", route_to(shared, curseforge_files))
        .post(prefix + "/install", route_to(shared, install));
  }
  // Registered outside the loop because a modpack install exists only with an instance id in the
  // path.
  routes.post("/api/instances/:id/modpacks/install", route_to(shared, modpack_install));
}

}  // namespace dravik::server::web::controllers::mods
