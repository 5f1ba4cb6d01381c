/*
 * Answers a launcher that announces a player: the body is parsed, the client's address is checked
 * against the wake limiter, the player's names are validated, join tickets are issued, and only
 * then is an instance looked up and told of the intent. A sleeping instance is started by a
 * detached coroutine, so the reply does not depend on how the start ends. The registry's waking
 * set is the state that concurrent requests share, and it holds an id from the moment a wake is
 * claimed until its start has returned.
 */
#include "server/web/controllers/launcher/join_intent_controller.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log/logging.hpp"
#include "core/text/whitespace.hpp"
#include "server/instance/sleep_state.hpp"
#include "server/instance/host_lookup.hpp"
#include "server/net/address_key.hpp"
#include "server/web/routing/background_start.hpp"
#include "server/web/http/connection_client.hpp"
#include "server/web/routing/route_extractors.hpp"

namespace dravik::server::web::controllers::launcher {

using namespace dravik::server::net;
using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace asio = boost::asio;
namespace json = core::json;

namespace {

constexpr std::string_view kLogTarget = "dravik_server::web::controllers::join_intent_controller";

// Tries the most specific hint first: hostname, then port, then the server's public port, then the
// active instance. A hint that matches nothing falls through to the next one instead of ending the
// search, so a hostname of only spaces with port 25570 is looked up by that port.
std::optional<core::model::InstanceConfig> find_target(const AppState& state, const JoinIntentRequest& body) {
  const auto& registry = *state.instances;
  if (body.hostname) {
    auto host = core::text::trim(*body.hostname);
    if (!host.empty()) {
      if (auto found = instance::find_instance_by_hostname(registry, host)) return found;
    }
  }
  if (body.port) {
    if (auto found = registry.find_instance_by_external_port(*body.port)) return found;
  }
  if (auto found = registry.find_instance_by_external_port(state.config->current_server_config().public_port)) {
    return found;
  }
  // May be empty as well; the handler then skips the intent and still answers 200, because the
  // tickets are already issued.
  return registry.active_instance();
}

// The answer never waits for the start; a failure is only logged, and the
// player's login then wakes the instance itself. A burst of players wakes
// it once: the intents that find a wake in progress leave the start to it.
void wake_in_background(const asio::any_io_executor& executor, const AppState& state, std::string id) {
  // The id is claimed before the coroutine is spawned, so a second intent that arrives before the
  // start has begun already finds it taken.
  if (!state.instances->waking().insert(id)) return;
  // The coroutine outlives the request, so it captures its own copies of the handles and the id
  // and must not refer to `state`.
  asio::co_spawn(
      executor,
      [registry = state.instances, lifecycle = state.lifecycle, workers = state.workers,
       id = std::move(id)]() -> asio::awaitable<void> {
        auto started = co_await start_instance_on_workers(lifecycle, workers, id);
        // Released before the result is looked at, so a start that returned an error also frees
        // the id and a later intent can try again.
        registry->waking().erase(id);
        if (!started) {
          core::log::logger(kLogTarget)->error("Join-intent wake failed for instance {}: {}", id, started.error());
        }
      },
      asio::detached);
}

// Records the intent on the instance the player heads for; an error when it
// is stopped and not asleep after an idle stop.
std::expected<void, ApiError> note_intent(const asio::any_io_executor& executor, const AppState& state,
                                          const core::model::InstanceConfig& target) {
  auto& registry = *state.instances;
  if (registry.is_instance_running(target.id)) {
    registry.register_join_intent(target.id);
    return {};
  }
  if (auto busy = registry.operation_conflict(target.id)) {
    return std::unexpected(ApiError::conflict(std::move(busy->message)));
  }
  auto record = registry.get_instance(target.id);
  // An instance without a record is refused just like one stopped for another reason: only an idle
  // stop permits a wake from here.
  if (!record || record->last_shutdown_reason != instance::kIdleStopReason) {
    return std::unexpected(ApiError::conflict(fmt::format(
        "Server '{}' is stopped and not in idle/sleep mode \u2014 start it from the admin panel.", target.name)));
  }
  // Registered before the wake is requested, so the intent counts even when wake_in_background
  // returns early because another request holds the id.
  registry.register_join_intent(target.id);
  wake_in_background(executor, state, target.id);
  core::log::logger(kLogTarget)
      ->info("Join intent for sleeping instance '{}' ({}) \u2014 waking it", target.name, target.id);
  return {};
}

}  // namespace

asio::awaitable<Response> join_intent_handler(AppState state, Request request, ConnectionInfo connection) {
  const auto version = request.version();
  auto body = read_json_body(request, read_join_intent_request);
  if (!body) co_return std::move(body.error());

  // One key per IPv4 address or IPv6 /64, for the limiter and the ticket share alike.
  const auto client = address_key(address_text(client_address(connection)));
  // Comes after parsing and before the name checks: a body that cannot be read never reaches the
  // limiter, while one with a bad username does.
  if (auto allowed = state.wake_limiter->check(client); !allowed) {
    co_return to_response(ApiError::too_many_requests(fmt::format(
                              "Too many join-intent registrations from this address. Retry in {}s.",
                              allowed.error().retry_after_seconds)),
                          version);
  }
  if (!body->username && !body->uuid) co_return to_response(ApiError::bad_request(std::string(kJoinIntentNeedsPlayer)), version);
  // Only what a player key can be is stored: a flood of long names costs no memory.
  if (body->username && !tickets::is_player_key(*body->username)) {
    co_return to_response(ApiError::bad_request(std::string(kJoinIntentBadUsername)), version);
  }
  // Both names are checked before the loop below issues anything, so a bad uuid cannot leave a
  // ticket behind for a good username.
  if (body->uuid && !tickets::is_player_key(*body->uuid)) {
    co_return to_response(ApiError::bad_request(std::string(kJoinIntentBadUuid)), version);
  }
  // A body with both names makes two issue calls under the same client key, username first, and
  // the first refusal ends the request.
  for (const auto& key : {body->username, body->uuid}) {
    if (!key) continue;
    auto issued = state.join_tickets->issue(*key, client);
    if (issued) continue;
    // A used-up share concerns this client alone and gives 429; any other refusal is reported as a
    // full store with 503.
    if (issued.error() == tickets::TicketRefusal::address_share_used) {
      co_return to_response(ApiError::too_many_requests(std::string(kJoinTicketShareUsed)), version);
    }
    co_return to_response(ApiError::service_unavailable(std::string(kJoinTicketStoreFull)), version);
  }

  if (auto target = find_target(state, *body)) {
    auto noted = note_intent(co_await asio::this_coro::executor, state, *target);
    if (!noted) co_return to_response(std::move(noted.error()), version);
  }
  const auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(tickets::kJoinTicketLifetime).count();
  co_return json_response(nlohmann::json{{"expiresInSeconds", lifetime}, {"ok", true}}, 200, version);
}

// None of the four members is required at this level; the handler enforces that a username or a
// uuid is present, with its own message.
json::Result<JoinIntentRequest> read_join_intent_request(const json::Node& node) {
  JoinIntentRequest request;
  json::ObjectReader reader{"JoinIntentRequest", node};
  reader.optional("username", request.username);
  reader.optional("uuid", request.uuid);
  reader.optional("hostname", request.hostname);
  reader.optional("port", request.port);
  return reader.finish(request);
}

}  // namespace dravik::server::web::controllers::launcher
