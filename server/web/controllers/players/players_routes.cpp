/*
 * Connects the player URLs to the blocking player functions, once for each instance by its id and
 * once for the legacy server. A request passes the sign-in check, then its body is read, then its
 * name or command is checked, and only then does the work go to the workers, whose result becomes
 * the JSON response. The two namespaces repeat the same pattern because their endpoints differ in
 * signature and in where a line is sent. Whitelist, operator and kick lines come from templates,
 * while instance bans and pardons pass the bare values on.
 */
#include "server/web/controllers/players/players_routes.hpp"

#include <fmt/format.h>

#include "core/text/whitespace.hpp"
#include "server/players/player_files.hpp"
#include "server/web/controllers/players/instance_player_admin.hpp"
#include "server/web/controllers/players/legacy_player_admin.hpp"
#include "server/web/controllers/players/player_route_support.hpp"
#include "server/web/controllers/players/player_rules.hpp"
#include "server/web/routing/route_extractors.hpp"

namespace dravik::server::web::controllers::players {

using namespace dravik::server::web::guard;
using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The routes of each instance, under /api/instances/:id/players/.
namespace instance_players {

// One route: the state, the request (body not read yet), the decoded :id.
using Endpoint = asio::awaitable<Response> (*)(const AppState&, RouteRequest&, std::string);

// The handler keeps its own copy of the state, and the endpoint receives a reference into it.
// Captures live in the handler object and not in the coroutine frame, so the handler must outlive
// each request it is serving.
RouteHandler route_to(const AppState& state, Endpoint endpoint) {
  return [state, endpoint](RouteRequest& request) -> asio::awaitable<Reply> {
    // Comes before the endpoint, so a refused caller is answered without the body being read.
    if (auto allowed = require_player_admin(request); !allowed) co_return std::move(allowed.error());
    co_return co_await endpoint(state, request, path_param(request, "id"));
  };
}

// The file name is a template argument, so each list becomes a plain function that fits the
// Endpoint pointer without captures. It must be a constant with static storage.
template <std::string_view const& File>
asio::awaitable<Response> list_endpoint(const AppState& state, RouteRequest& request, std::string id) {
  const unsigned version = request.message.version();
  // The content is not used, but a failed read ends the request here, before any file is opened.
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  // The lambda may refer to `id` because this frame stays suspended, with its locals alive, until
  // the awaited work is done.
  co_return co_await json_on_workers(
      state, [&state, &id] { return instance_player_list(*state.instances, id, File); }, 200, version);
}

// POST with {"name"}: the line of `Template` for the validated name.
template <std::string_view const& Template>
asio::awaitable<Response> add_endpoint(const AppState& state, RouteRequest& request, std::string id) {
  const unsigned version = request.message.version();
  auto body = co_await json_body(request, read_player_action_request);
  if (!body) co_return std::move(body.error());
  auto name = required_player_name(body->name);
  if (!name) co_return to_response(std::move(name.error()), version);
  // The template is a parameter, so it is parsed when the request runs and a malformed one would
  // throw then, not fail to compile. kOpCommand with Player_1 gives "op Player_1".
  const std::string command = fmt::format(fmt::runtime(Template), *name);
  // The 200 also covers a line that was not delivered; clients must look at `sent`.
  co_return co_await json_on_workers(
      state, [&state, &id, &command] { return instance_player_command(*state.instances, id, command); }, 200, version);
}

// DELETE .../:name: the line of `Template` for the validated path name.
template <std::string_view const& Template>
asio::awaitable<Response> remove_endpoint(const AppState& state, RouteRequest& request, std::string id) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  // The route only matches with a name in the path, so there is no separate "name is required"
  // case as there is for a body.
  auto name = validate_player_name(path_param(request, "name"));
  if (!name) co_return to_response(std::move(name.error()), version);
  const std::string command = fmt::format(fmt::runtime(Template), *name);
  co_return co_await json_on_workers(
      state, [&state, &id, &command] { return instance_player_command(*state.instances, id, command); }, 200, version);
}

// Passes name and reason on separately instead of a finished line, because a ban on a stopped
// server is written to a file from these values.
asio::awaitable<Response> ban_endpoint(const AppState& state, RouteRequest& request, std::string id) {
  const unsigned version = request.message.version();
  auto body = co_await json_body(request, read_player_action_request);
  if (!body) co_return std::move(body.error());
  auto name = required_player_name(body->name);
  if (!name) co_return to_response(std::move(name.error()), version);
  // Must be cleaned here: ban_instance_player puts the text into the console line as it receives
  // it.
  const std::string reason = sanitize_reason_text(body->reason);
  co_return co_await json_on_workers(
      state,
      [&state, &id, &name, &reason] {
        // The time is taken on the worker, so an offline entry carries the moment the ban is
        // carried out, not the arrival of the request.
        return ban_instance_player(*state.instances, id, *name, reason, std::chrono::system_clock::now());
      },
      200, version);
}

// Needs the bare name rather than a line from a template, since the ban may have to be removed
// from the file.
asio::awaitable<Response> pardon_endpoint(const AppState& state, RouteRequest& request, std::string id) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  auto name = validate_player_name(path_param(request, "name"));
  if (!name) co_return to_response(std::move(name.error()), version);
  co_return co_await json_on_workers(
      state, [&state, &id, &name] { return pardon_instance_player(*state.instances, id, *name); }, 200, version);
}


// Only bans can change while the server is stopped. Whitelist and operator changes go through the
// console alone and then answer with `sent` false. Each DELETE is paired with the opposite command
// of its POST, so removing an operator sends "deop".
void register_instance_player_routes(AdminRouterBuilder& builder, const AppState& state) {
  namespace files = server::players;
  builder.group(RouteGroup::Protected)
      .get("/api/instances/:id/players/whitelist", route_to(state, list_endpoint<files::kWhitelistFile>))
      .post("/api/instances/:id/players/whitelist", route_to(state, add_endpoint<kWhitelistAddCommand>))
      .del("/api/instances/:id/players/whitelist/:name", route_to(state, remove_endpoint<kWhitelistRemoveCommand>))
      .get("/api/instances/:id/players/ops", route_to(state, list_endpoint<files::kOpsFile>))
      .post("/api/instances/:id/players/ops", route_to(state, add_endpoint<kOpCommand>))
      .del("/api/instances/:id/players/ops/:name", route_to(state, remove_endpoint<kDeopCommand>))
      .get("/api/instances/:id/players/bans", route_to(state, list_endpoint<files::kBannedPlayersFile>))
      .post("/api/instances/:id/players/bans", route_to(state, ban_endpoint))
      .del("/api/instances/:id/players/bans/:name", route_to(state, pardon_endpoint));
}

}  // namespace instance_players

// The legacy single server's routes under /api/players/, whose lines go to
// its console.
namespace legacy_players {

using Endpoint = asio::awaitable<Response> (*)(const AppState&, RouteRequest&);
using PlayerReply = std::expected<json, ApiError>;

// Works like its instance counterpart, but passes no id because there is only one legacy server.
RouteHandler route_to(const AppState& state, Endpoint endpoint) {
  return [state, endpoint](RouteRequest& request) -> asio::awaitable<Reply> {
    if (auto allowed = require_player_admin(request); !allowed) co_return std::move(allowed.error());
    co_return co_await endpoint(state, request);
  };
}

// The line goes out on the workers: a write waits its turn behind others.
asio::awaitable<Response> send_line(const AppState& state, std::string command, unsigned version) {
  // The stated return type turns the plain JSON into the expected form the workers take; no error
  // value arises here. `command` is a by-value parameter, so it lives in this frame while the
  // lambda refers to it.
  co_return co_await json_on_workers(
      state, [&state, &command]() -> PlayerReply { return send_legacy_console_command(*state.process, command); },
      200, version);
}

// The folder comes from the configuration, so there is no lookup that could end in a 404. An
// unreadable file shows up as `error` in a 200 reply.
template <std::string_view const& File>
asio::awaitable<Response> list_endpoint(const AppState& state, RouteRequest& request) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  co_return co_await json_on_workers(
      state,
      [&state]() -> PlayerReply {
        return player_list_json(server::players::read_player_list(state.config->server_dir(), File));
      },
      200, version);
}

asio::awaitable<Response> online_endpoint(const AppState& state, RouteRequest& request) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  // Answered directly, without the workers that the file and console routes use.
  co_return json_response(legacy_online_players(*state.console), 200, version);
}

// POST with {"name"}; ban and kick add the cleaned reason after it.
template <std::string_view const& Template, bool WithReason>
asio::awaitable<Response> named_endpoint(const AppState& state, RouteRequest& request) {
  const unsigned version = request.message.version();
  auto body = co_await json_body(request, read_player_action_request);
  if (!body) co_return std::move(body.error());
  auto name = required_player_name(body->name);
  if (!name) co_return to_response(std::move(name.error()), version);
  // Without a reason the suffix is empty and the template has one placeholder, so the extra
  // argument is ignored by the formatter. A reason sent to the whitelist or operator route
  // therefore has no effect.
  const std::string suffix = WithReason ? reason_suffix(sanitize_reason_text(body->reason)) : std::string();
  co_return co_await send_line(state, fmt::format(fmt::runtime(Template), *name, suffix), version);
}

// DELETE .../:name: the line of `Template` for the validated path name.
template <std::string_view const& Template>
asio::awaitable<Response> path_name_endpoint(const AppState& state, RouteRequest& request) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  // Checked before formatting, so a name with spaces or other characters never becomes part of the
  // line.
  auto name = validate_player_name(path_param(request, "name"));
  if (!name) co_return to_response(std::move(name.error()), version);
  co_return co_await send_line(state, fmt::format(fmt::runtime(Template), *name), version);
}

// The trimmed command is the line, whatever it holds.
asio::awaitable<Response> command_endpoint(const AppState& state, RouteRequest& request) {
  const unsigned version = request.message.version();
  auto body = co_await json_body(request, read_player_action_request);
  if (!body) co_return std::move(body.error());
  // Only a missing member is refused; a blank command passes and is handed on as empty text.
  if (!body->command) co_return to_response(ApiError::bad_request(std::string(kCommandRequired)), version);
  co_return co_await send_line(state, core::text::trim(*body->command), version);
}


// The flag beside each template must match its placeholders: true for ban and kick, which have a
// second one for the reason, false for the others. With false, a two-placeholder template would
// silently lose the reason. Kick, free commands and the online list exist only in this set.
void register_legacy_player_routes(AdminRouterBuilder& builder, const AppState& state) {
  namespace files = server::players;
  builder.group(RouteGroup::Protected)
      .get("/api/players/online", route_to(state, online_endpoint))
      .get("/api/players/whitelist", route_to(state, list_endpoint<files::kWhitelistFile>))
      .post("/api/players/whitelist", route_to(state, named_endpoint<kWhitelistAddCommand, false>))
      .del("/api/players/whitelist/:name", route_to(state, path_name_endpoint<kWhitelistRemoveCommand>))
      .get("/api/players/bans", route_to(state, list_endpoint<files::kBannedPlayersFile>))
      .post("/api/players/bans", route_to(state, named_endpoint<kBanCommand, true>))
      .del("/api/players/bans/:name", route_to(state, path_name_endpoint<kPardonCommand>))
      .get("/api/players/ops", route_to(state, list_endpoint<files::kOpsFile>))
      .post("/api/players/ops", route_to(state, named_endpoint<kOpCommand, false>))
      .del("/api/players/ops/:name", route_to(state, path_name_endpoint<kDeopCommand>))
      .post("/api/players/kick", route_to(state, named_endpoint<kKickCommand, true>))
      .post("/api/players/command", route_to(state, command_endpoint));
}

}  // namespace legacy_players

}  // namespace

// The two sets share no path, so neither depends on the other being registered first.
void register_players_routes(AdminRouterBuilder& builder, const AppState& state) {
  instance_players::register_instance_player_routes(builder, state);
  legacy_players::register_legacy_player_routes(builder, state);
}

}  // namespace dravik::server::web::controllers::players
