/*
 * Runs a blocking instance start on the worker pool and flattens its two layers of failure into
 * one message.
 */
#include "server/web/routing/background_start.hpp"

#include "server/web/routing/blocking_call.hpp"

namespace dravik::server::web::routing {

boost::asio::awaitable<std::expected<void, std::string>> start_instance_on_workers(
    std::shared_ptr<instance::InstanceLifecycle> lifecycle, std::shared_ptr<core::concurrency::WorkerPool> workers,
    std::string id) {
  // The lambda may capture by reference because `lifecycle` and `id` live in this frame, which
  // stays suspended until the result is back.
  auto outcome = co_await run_blocking(*workers, [&lifecycle, &id] { return lifecycle->start_instance(id); });
  // The outer result tells whether the call ran to its end, the inner one whether the start
  // succeeded.
  if (!outcome) co_return std::unexpected(std::string(describe(outcome.error())));
  if (!*outcome) co_return std::unexpected(outcome->error().message);
  co_return std::expected<void, std::string>{};
}

}  // namespace dravik::server::web::routing
