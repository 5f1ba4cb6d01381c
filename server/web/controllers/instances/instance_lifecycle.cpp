#include "server/web/controllers/instances/instance_lifecycle.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "server/instance/instance_deletion.hpp"
#include "server/web/routing/api_error.hpp"
#include "server/web/routing/blocking_reply.hpp"
#include "server/web/controllers/instances/instance_paths.hpp"

namespace dravik::server::web::controllers::instances {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace asio = boost::asio;

namespace {

using instance::InstancePhase;

constexpr std::string_view kDeleteNotFoundMessage = "Instance not found";

Response ok_reply(unsigned version) { return json_response(nlohmann::json{{"ok", true}}, 200, version); }

bool unsettled(InstancePhase phase) { return phase == InstancePhase::starting || phase == InstancePhase::stopping; }

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration, boost::system::error_code& ec) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Waits while a start or a stop of `id` is in progress (bounded).
asio::awaitable<void> wait_until_settled(const LifecycleContext& context, const std::string& id) {
  const auto deadline = std::chrono::steady_clock::now() + context.timings.settle_limit;
  while (unsettled(context.instances->phase(id)) && std::chrono::steady_clock::now() < deadline) {
    boost::system::error_code ec;
    co_await sleep_for(context.timings.settle_poll, ec);
    if (ec) co_return;
  }
}

// The restart's start, restart_delay after its stop, unless a stop, a
// delete or a newer restart voided `ticket` meanwhile. Answers as the start
// endpoint does, so a refused start is never reported as a restart.
asio::awaitable<Response> start_after_delay(const LifecycleContext& context, const std::string& id,
                                            std::uint64_t ticket, unsigned version) {
  boost::system::error_code ec;
  co_await sleep_for(context.timings.restart_delay, ec);
  if (ec) {
    context.restarts->cancel(id);
    co_return to_response(ApiError::service_unavailable(std::string(kRestartShutdownMessage)), version);
  }
  if (!context.restarts->take(id, ticket)) {
    co_return to_response(ApiError::conflict(std::string(kRestartCalledOffMessage)), version);
  }
  if (!context.lifecycle.start) {
    co_return to_response(ApiError::internal(std::string(kStartUnavailableMessage)), version);
  }
  auto started = co_await context.lifecycle.start(id);
  if (!started) co_return to_response(api_error_from_registry_error(started.error()), version);
  co_return json_response(nlohmann::json{{"message", kRestartingMessage}, {"ok", true}}, 200, version);
}

}  // namespace

asio::awaitable<Response> start_instance_handler(std::shared_ptr<const LifecycleContext> context, std::string id,
                                                 unsigned version) {
  if (!context->lifecycle.start) {
    co_return to_response(ApiError::internal(std::string(kStartUnavailableMessage)), version);
  }
  auto started = co_await context->lifecycle.start(id);
  if (!started) co_return to_response(api_error_from_registry_error(started.error()), version);
  co_return ok_reply(version);
}

asio::awaitable<Response> stop_instance_handler(std::shared_ptr<const LifecycleContext> context, std::string id,
                                                unsigned version) {
  context->restarts->cancel(id);
  if (context->lifecycle.stop) {
    auto stopped = co_await context->lifecycle.stop(id, std::string(kManualStopReason));
    if (!stopped) co_return to_response(api_error_from_registry_error(stopped.error()), version);
  }
  co_return ok_reply(version);
}

asio::awaitable<Response> restart_instance_handler(std::shared_ptr<const LifecycleContext> context, std::string id,
                                                   unsigned version) {
  if (auto config = context->instances->get_instance(id); !config) {
    co_return to_response(api_error_from_registry_error(config.error()), version);
  }
  // Taken before the stop, so a stop or delete during this stop voids it too.
  const std::uint64_t ticket = context->restarts->begin(id);
  if (context->lifecycle.stop) {
    auto stopped = co_await context->lifecycle.stop(id, std::nullopt);
    if (!stopped) {
      context->restarts->cancel(id);
      co_return to_response(api_error_from_registry_error(stopped.error()), version);
    }
  }
  co_return co_await start_after_delay(*context, id, ticket, version);
}

asio::awaitable<Response> delete_instance_handler(std::shared_ptr<const LifecycleContext> context, std::string id,
                                                  unsigned version) {
  context->restarts->cancel(id);
  if (!context->instances->is_registered(id)) {
    co_return to_response(ApiError::not_found(std::string(kDeleteNotFoundMessage)), version);
  }
  // The delete stops a running server itself, once it has found nothing
  // refuses it, and no start begins while it runs: a refused delete leaves
  // the server running. A start or stop under way is waited out here first,
  // off the workers; a delete or another operation under way refuses it at
  // once.
  if (!context->instances->operation(id)) co_await wait_until_settled(*context, id);
  auto work = [&context, &id] { return instance::delete_instance(*context->instances, id); };
  auto deleted = co_await run_blocking(*context->workers, work);
  if (!deleted) co_return pool_refusal(deleted.error(), version);
  if (!*deleted) {
    const auto& error = deleted->error();
    if (error.kind == core::model::InstanceError::Kind::NotFound) {
      co_return to_response(ApiError::not_found(std::string(kDeleteNotFoundMessage)), version);
    }
    co_return to_response(api_error_from_registry_error(error), version);
  }
  co_return no_content(version);
}

}  // namespace dravik::server::web::controllers::instances
