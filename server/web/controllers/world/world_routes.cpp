/*
 * Answers the world map requests of an instance: region tiles, terrain mods, seed previews,
 * pregeneration, live map work and warm map sessions. `register_world_routes` builds one shared
 * context and binds it to each endpoint through `route_to`; `serve_endpoint` then demands an
 * attached caller before the endpoint coroutine runs. Endpoints check their input and refuse
 * early, then hand blocking work to a worker pool and turn its result into a reply. Generations
 * must first claim an engine slot, which is held until the generation ends. The session endpoints
 * choose between the instance's own server, when it is not stopped, and the warm engines.
 */
#include "server/web/controllers/world/world_routes.hpp"

#include <boost/beast/http/field.hpp>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include "core/concurrency/worker_pool.hpp"
#include "core/log/logging.hpp"
#include "core/model/instance_id.hpp"
#include "server/services/preview/engine_site.hpp"
#include "server/services/preview/preview_generation.hpp"
#include "server/services/preview_session/viewport_batches.hpp"
#include "server/services/preview_session/warm_session_manager.hpp"
#include "server/web/controllers/instances/instance_paths.hpp"
#include "server/web/controllers/world/boot_explore.hpp"
#include "server/web/controllers/world/generate_area.hpp"
#include "server/web/controllers/world/map_session_bodies.hpp"
#include "server/web/controllers/world/preview_requests.hpp"
#include "server/web/controllers/world/session_replies.hpp"
#include "server/web/controllers/world/session_requests.hpp"
#include "server/web/controllers/world/terrain_mod_list.hpp"
#include "server/web/controllers/world/tile_query.hpp"
#include "server/web/controllers/world/tile_service.hpp"
#include "server/web/controllers/world/world_errors.hpp"
#include "server/web/controllers/world/world_log.hpp"
#include "server/web/controllers/world/world_reset.hpp"
#include "server/web/guard/auth_guard.hpp"
#include "server/web/routing/blocking_reply.hpp"
#include "server/web/routing/route_extractors.hpp"

namespace dravik::server::web::controllers::world {

using namespace dravik::server::web::guard;
using namespace dravik::server::web::http;

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
namespace preview = services::preview;
namespace sessions = services::preview_session;

namespace {

// A tile sent with this header may be reused by the client for 60 seconds, so a map can show a
// changed region's old picture for up to a minute. A forced request gets the other header, which
// forbids keeping the tile.
constexpr std::string_view kCachedTile = "public, max-age=60";
constexpr std::string_view kForcedTile = "no-cache, no-store, must-revalidate";
constexpr std::string_view kNoEngines = "Headless engines are not available.";
constexpr std::string_view kNoSessions = "Warm map sessions are not available.";

// What the endpoints share: one const instance, built at registration and kept alive by the
// `shared_ptr` that each route handler and running coroutine holds.
struct WorldContext {
  AppState state;
  // Where tiles render: the tile pool, or the general workers when there is none. The choice is
  // made once at registration, so `tile_endpoint` uses it without a fallback of its own.
  std::shared_ptr<core::concurrency::WorkerPool> tiles;
  // The warm engines; null when none may run.
  std::shared_ptr<sessions::WarmSessionManager> sessions;
};
using Context = std::shared_ptr<const WorldContext>;
using Endpoint = asio::awaitable<Reply> (*)(Context, RouteRequest&, std::string);

// The context comes by value so that the coroutine frame keeps it alive across suspensions. The
// request is only borrowed and must outlive the whole reply.
asio::awaitable<Reply> serve_endpoint(Context context, Endpoint endpoint, RouteRequest& request) {
  // Runs before the path or body is looked at; without a `CurrentUser` in the extensions the
  // endpoint is not entered.
  if (auto caller = require_current_user(request.extensions.find<CurrentUser>()); !caller) {
    co_return to_response(std::move(caller.error()), request.message.version());
  }
  std::string id = path_param(request, "id");
  co_return co_await endpoint(std::move(context), request, std::move(id));
}

// The lambda is not a coroutine itself: it passes a copy of the context into the frame of
// `serve_endpoint`, so a running request does not depend on the lambda's captures.
RouteHandler route_to(const Context& context, Endpoint endpoint) {
  return [context, endpoint](RouteRequest& request) { return serve_endpoint(context, endpoint, request); };
}

// Only the status and headers. It serves both file replies, where the body is given separately,
// and rendered tiles, whose bytes are put in afterwards.
Response png_head(bool force, unsigned version) {
  Response head{beast_http::status::ok, version};
  head.set(beast_http::field::content_type, "image/png");
  head.set(beast_http::field::cache_control, force ? kForcedTile : kCachedTile);
  return head;
}

// Goes from the cheapest answer to the dearest: a refused query, a region beyond the border, a
// kept tile found on the event loop, and only then a hand-off to the tile pool.
asio::awaitable<Reply> tile_endpoint(Context context, RouteRequest& request, std::string id) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  auto query = read_tile_query(request.query);
  if (!query) {
    // Only errors of kind `query` get the common prefix; the others already carry their whole
    // sentence.
    std::string text = query.error().kind == TileQueryError::Kind::query
                           ? std::string(kQueryRefusalPrefix) + query.error().message
                           : std::move(query.error().message);
    co_return plain_text_response(400, std::move(text), version);
  }
  // A region outside the border is answered 204 and does not count as activity on the instance.
  if (!region_within_border(query->rx, query->rz)) co_return no_content(version);
  context->state.instances->touch_activity(id);
  const std::filesystem::path instances_dir = context->state.instances->instances_dir();
  // A map asks for hundreds of tiles at once and nearly all are kept ones:
  // those are found here, in a few metadata calls, without a hand-off.
  if (auto cached = cached_own_world_tile(instances_dir, id, *query)) {
    co_return Reply(png_head(false, version), FileBody{std::move(cached->file), 0, cached->size});
  }
  // The lambda borrows `instances_dir`, `id` and `query` from this frame, which works because the
  // frame stays suspended here until the result is back. Work that outlived the await would need
  // its own copies.
  auto outcome = co_await run_blocking(*context->tiles, [&] { return serve_region_tile(instances_dir, id, *query); });
  if (!outcome) co_return pool_refusal(outcome.error(), version);
  // The hand-off may still end in a kept file, which is sent from disk like the one above but with
  // the header the request's force flag asks for. Only `rendered` carries PNG bytes in memory and
  // goes on below the switch.
  switch (outcome->kind) {
    case TileOutcome::Kind::empty:
      co_return no_content(version);
    case TileOutcome::Kind::cached:
      co_return Reply(png_head(query->force, version), FileBody{std::move(outcome->file), 0, outcome->size});
    case TileOutcome::Kind::rendered:
      break;
  }
  Response reply = png_head(query->force, version);
  reply.body() = std::move(outcome->png);
  // Sets the content length from the body, so it has to come after the PNG bytes are moved in.
  reply.prepare_payload();
  co_return reply;
}

asio::awaitable<Reply> terrain_mods_endpoint(Context context, RouteRequest& request, std::string id) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  auto outcome = co_await run_blocking(*context->state.workers,
                                       [&] { return terrain_mod_candidates(context->state, id); });
  // Two layers of failure: the outer one means the pool did not run the work, the inner one is the
  // listing's own error.
  if (!outcome) co_return pool_refusal(outcome.error(), version);
  if (!*outcome) co_return to_response(std::move(outcome->error()), version);
  co_return json_response(**outcome, 200, version);
}

// The instance's place among the engines: 409 while it has a generation,
// 503 when the host runs all it may or the panel is stopping.
std::expected<preview::EngineSlot, ApiError> claim_engine(const AppState& state, const std::string& id) {
  // A successful claim therefore proves that all three pointers are set; the generation endpoints
  // dereference `engine_workers` and `preview` afterwards without testing them again.
  if (!state.engines || !state.engine_workers || !state.preview) {
    return std::unexpected(ApiError::service_unavailable(std::string(kNoEngines)));
  }
  auto slot = state.engines->claim(id);
  if (slot) return std::move(*slot);
  std::string sentence(preview::describe(slot.error()));
  if (slot.error() == preview::EngineRefusal::instance_busy) return std::unexpected(ApiError::conflict(sentence));
  return std::unexpected(ApiError::service_unavailable(std::move(sentence)));
}

// Progress goes to the log, each value after `prefix`.
preview::ProgressCallback log_progress(std::string_view prefix) {
  // The prefix is kept as a view, so its text must outlive the callback. The callers pass string
  // literals, which do.
  return [prefix](const preview::PreviewProgress& progress) {
    core::log::logger(kWorldLogTarget)->info("{} {}", prefix, preview::debug_text(progress));
  };
}

// Validates and bounds the request, checks that the instance is known, and claims the slot last,
// so a refused request never occupies an engine place. The slot lives in this frame and is given
// back when the coroutine ends, whether the generation worked or not.
asio::awaitable<Reply> preview_seed_endpoint(Context context, RouteRequest& request, std::string id) {
  const unsigned version = request.message.version();
  auto body = co_await json_body(request, read_preview_request);
  if (!body) co_return std::move(body.error());
  auto bounded = bounded_preview_request(std::move(*body));
  if (!bounded) co_return plain_text_response(400, std::move(bounded.error()), version);
  const AppState& state = context->state;
  auto log = core::log::logger(kWorldLogTarget);
  log->info("[WorldGen HTTP] POST /api/instances/{}/preview-seed (seed: '{}', center: ({}, {}), radius: {}b)", id,
            bounded->seed, bounded->center_x, bounded->center_z, bounded->radius_blocks);
  if (auto known = known_instance(state, id); !known) co_return to_response(std::move(known.error()), version);
  auto slot = claim_engine(state, id);
  if (!slot) co_return to_response(std::move(slot.error()), version);
  const preview::ProgressCallback progress = log_progress("[WorldGen Progress]");
  // The caller waits for this result, so the work can borrow the slot, the request and the
  // progress callback from the frame. `pregenerate_endpoint` does not wait and has to hand over
  // owned copies instead.
  auto outcome = co_await run_blocking(*state.engine_workers, [&] {
    return preview::generate_preview(*state.preview, *slot, id, *bounded, progress);
  });
  // The pool refused or could not run the work: 503. A generation that ran and failed is the inner
  // error handled next, with the status `generation_error` gives it.
  if (!outcome) co_return to_response(ApiError::service_unavailable(std::string(describe(outcome.error()))), version);
  if (!*outcome) {
    log->error("[WorldGen HTTP] preview generation failed for {}: {}", id, outcome->error().message);
    co_return to_response(generation_error(std::move(outcome->error())), version);
  }
  const auto& result = **outcome;
  log->info("[WorldGen HTTP] preview generated in {}ms for instance {} (biomes: {})", result.render_time_ms, id,
            result.biomes_found.size());
  co_return json_response(preview_result_json(result), 200, version);
}

// The pregeneration's own life: it keeps its slot until the engine is done.
void run_pregeneration(const AppState& state, preview::EngineSlot& slot, const std::string& id,
                       const preview::WorldPreviewRequest& generation) {
  auto log = core::log::logger(kWorldLogTarget);
  // The outcome only reaches the log, because the caller was answered when the task was queued.
  auto outcome = preview::generate_preview(*state.preview, slot, id, generation, log_progress("[pregeneration]"));
  if (outcome) {
    log->info("[pregeneration] Complete! Biomes discovered: {}, Seed: {}", outcome->biomes_found.size(),
              outcome->seed);
  } else {
    log->error("[pregeneration] Failed: {}", outcome.error().message);
  }
}

// Answers 200 as soon as the task is queued, not when the world is generated. Whatever can be
// refused early is checked before that, since later failures are visible only in the log.
asio::awaitable<Reply> pregenerate_endpoint(Context context, RouteRequest& request, std::string id) {
  const unsigned version = request.message.version();
  auto body = co_await json_body(request, read_pregenerate_request);
  if (!body) co_return std::move(body.error());
  auto generation = pregeneration_request(*body);
  if (!generation) co_return plain_text_response(400, std::move(generation.error()), version);
  const AppState& state = context->state;
  if (auto known = known_instance(state, id); !known) co_return to_response(std::move(known.error()), version);
  // Refused here rather than in the background: the caller would only read "started".
  if (auto refused = state.preview ? preview::driver_refusal(*state.preview) : std::nullopt) {
    co_return to_response(generation_error(std::move(*refused)), version);
  }
  // A null `state.preview` skips the driver check above and is refused here with 503.
  auto slot = claim_engine(state, id);
  if (!slot) co_return to_response(std::move(slot.error()), version);
  // The task owns what it uses; a refused task frees the slot with it.
  auto owned = std::make_shared<preview::EngineSlot>(std::move(*slot));
  // `generation` is copied into the task rather than moved, because the reply below still reads it
  // after the submit.
  auto task = [state = context->state, owned, id, run = *generation] {
    try {
      run_pregeneration(state, *owned, id, run);
    } catch (const std::exception& error) {
      // No reply is left to carry an exception from the background run, so it ends here as a log
      // line instead of leaving the task.
      core::log::logger(kWorldLogTarget)->error("[pregeneration] Failed: {}", error.what());
    }
  };
  // The frame holds a second share of the slot through `owned`. After a refused submit the slot is
  // therefore freed when this coroutine ends; after an accepted one, once both the frame and the
  // task have let go.
  if (auto queued = state.engine_workers->submit(std::move(task)); !queued) {
    co_return to_response(ApiError::service_unavailable(std::string(core::concurrency::describe(queued.error()))),
                          version);
  }
  co_return json_response(pregeneration_started_json(*generation), 200, version);
}

// Gives `generate_area` the shape `live_map_endpoint` needs, with JSON as the success value. The
// two other live map operations are passed to the template directly.
std::expected<nlohmann::ordered_json, ApiError> generate_area_reply(const AppState& state, std::string_view id,
                                                                    const GenerateAreaRequest& request) {
  auto result = generate_area(state, id, request);
  if (!result) return std::unexpected(std::move(result.error()));
  return generate_area_json(*result);
}

// A live map endpoint: the body read, then `Operation` (blocking) on the
// workers, its JSON answered with 200.
template <auto Reader, auto Operation>
asio::awaitable<Reply> live_map_endpoint(Context context, RouteRequest& request, std::string id) {
  auto body = co_await json_body(request, Reader);
  if (!body) co_return std::move(body.error());
  const AppState& state = context->state;
  // Borrows `state`, `id` and `body` from the frame, which stays suspended until the operation has
  // finished on the workers.
  auto work = [&] { return Operation(state, id, *body); };
  Response reply = co_await json_on_workers(state, std::move(work), 200, request.message.version());
  co_return reply;
}

// The instance's own server answers for the map while it runs (starting
// and stopping included): no warm engine beside it.
bool serves_itself(const AppState& state, const std::string& id) {
  return state.instances->phase(id) != instance::InstancePhase::stopped;
}

using JsonOutcome = std::expected<nlohmann::ordered_json, ApiError>;

// The order decides the answer: a bad seed is 400 even for an unknown instance, and a server that
// is not stopped gets the live reply before the warm engines are considered. A host without warm
// engines thus answers 503 only for stopped instances.
asio::awaitable<Reply> session_ensure_endpoint(Context context, RouteRequest& request, std::string id) {
  const unsigned version = request.message.version();
  auto body = co_await json_body(request, read_ensure_session_request);
  if (!body) co_return std::move(body.error());
  if (auto valid = validate_seed(body->seed); !valid) co_return plain_text_response(400, std::move(valid.error()), version);
  const AppState& state = context->state;
  if (auto known = known_instance(state, id); !known) co_return to_response(std::move(known.error()), version);
  state.instances->touch_activity(id);
  if (serves_itself(state, id)) co_return json_response(live_session_json(), 200, version);
  if (!context->sessions) co_return to_response(ApiError::service_unavailable(std::string(kNoSessions)), version);
  // The closure owns all it uses, and its `shared_ptr` keeps the session manager alive while
  // `ensure` runs. `body` is moved from here on and must not be read again in this frame.
  auto ensure = [sessions = context->sessions, id, body = std::move(*body)]() -> JsonOutcome {
    auto status = sessions->ensure(id, body.selected_mods, body.seed);
    if (!status) return std::unexpected(generation_error(std::move(status.error())));
    return warm_session_json(*status);
  };
  co_return co_await json_on_workers(state, std::move(ensure), 200, version);
}

asio::awaitable<Reply> session_stream_endpoint(Context context, RouteRequest& request, std::string id) {
  const unsigned version = request.message.version();
  auto body = co_await json_body(request, read_stream_viewport_request);
  if (!body) co_return std::move(body.error());
  if (auto valid = validate_seed(body->seed); !valid) co_return plain_text_response(400, std::move(valid.error()), version);
  const AppState& state = context->state;
  if (auto known = known_instance(state, id); !known) co_return to_response(std::move(known.error()), version);
  // Used only as a check: the plan itself is dropped, and a viewport that cannot be planned is
  // answered 400 whichever engine would serve it.
  if (auto plan = sessions::plan_viewport(body->min_x, body->min_z, body->max_x, body->max_z); !plan) {
    co_return plain_text_response(400, std::move(plan.error()), version);
  }
  if (serves_itself(state, id)) {
    // The running server gets the viewport's corners as an ordinary area request, the same work as
    // the generate-area endpoint. The requested seed was validated above but plays no part in this
    // branch; only the warm session receives it.
    auto generate = [state, id, area = GenerateAreaRequest{body->min_x, body->min_z, body->max_x, body->max_z,
                                                           std::nullopt}]() -> JsonOutcome {
      auto result = generate_area(state, id, area);
      if (!result) return std::unexpected(std::move(result.error()));
      return generate_area_json(*result);
    };
    co_return co_await json_on_workers(state, std::move(generate), 200, version);
  }
  if (!context->sessions) co_return to_response(ApiError::service_unavailable(std::string(kNoSessions)), version);
  auto stream = [sessions = context->sessions, id, body = std::move(*body)]() -> JsonOutcome {
    auto message = sessions->stream_viewport(id, body.seed, body.min_x, body.min_z, body.max_x, body.max_z);
    if (!message) return std::unexpected(generation_error(std::move(message.error())));
    return session_message_json(std::move(*message));
  };
  co_return co_await json_on_workers(state, std::move(stream), 200, version);
}

// The registry is not asked: an unknown id simply has no session.
asio::awaitable<Reply> session_stop_endpoint(Context context, RouteRequest& request, std::string id) {
  const unsigned version = request.message.version();
  if (auto read = co_await buffer_body(request); !read) co_return std::move(read.error());
  // With no session manager the reply is the same 200 message, so a client can call stop without
  // knowing whether warm engines exist.
  auto stop = [sessions = context->sessions, id]() -> JsonOutcome {
    if (sessions) sessions->stop(id);
    return session_message_json(fmt::format("Warm session stopped for instance {}", id));
  };
  co_return co_await json_on_workers(context->state, std::move(stop), 200, version);
}

}  // namespace

void register_world_routes(AdminRouterBuilder& builder, const AppState& state) {
  // The cast yields null when the state has no preview sessions or holds another implementation of
  // them; the session endpoints test for that. The state is copied here, so pointers replaced in
  // the caller's `state` later are not seen by these routes.
  auto context = std::make_shared<const WorldContext>(
      WorldContext{state, state.tile_workers ? state.tile_workers : state.workers,
                   std::dynamic_pointer_cast<sessions::WarmSessionManager>(state.preview_sessions)});
  // The group matters: its guard attaches the `CurrentUser` that `serve_endpoint` asks for.
  // Registered elsewhere without that guard, these routes would answer 401 to everyone.
  builder.group(RouteGroup::Protected)
      .get("/api/instances/:id/world-map/tile", route_to(context, tile_endpoint))
      .get("/api/instances/:id/terrain-mods", route_to(context, terrain_mods_endpoint))
      .post("/api/instances/:id/preview-seed", route_to(context, preview_seed_endpoint))
      .post("/api/instances/:id/pregenerate", route_to(context, pregenerate_endpoint))
      .post("/api/instances/:id/world-map/generate-area",
            route_to(context, live_map_endpoint<read_generate_area_request, generate_area_reply>))
      .post("/api/instances/:id/world-map/boot-and-explore",
            route_to(context, live_map_endpoint<read_boot_and_explore_request, boot_and_explore>))
      .post("/api/instances/:id/world-map/reset-world-seed",
            route_to(context, live_map_endpoint<read_reset_world_seed_request, reset_world_seed>))
      .post("/api/instances/:id/world-map/session/ensure", route_to(context, session_ensure_endpoint))
      .post("/api/instances/:id/world-map/session/stream-viewport", route_to(context, session_stream_endpoint))
      .post("/api/instances/:id/world-map/session/stop", route_to(context, session_stop_endpoint));
}

}  // namespace dravik::server::web::controllers::world
