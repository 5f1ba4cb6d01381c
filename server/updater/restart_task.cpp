/*
 * Runs the end of an update as a coroutine: wait, mark descriptors, shut down, replace the
 * process. The plan and path are taken by value, so they live in the coroutine's frame after the
 * caller has returned.
 */
#include "server/updater/restart_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dravik::server::updater {

namespace asio = boost::asio;

asio::awaitable<void> restart_after_delay(RestartPlan plan, std::filesystem::path executable) {
  asio::steady_timer timer(co_await asio::this_coro::executor, plan.delay);
  // redirect_error puts a cancelled wait into this variable; without it the co_await would throw.
  boost::system::error_code cancelled;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  // The runtime is stopping anyway; the new executable runs at the next start.
  if (cancelled) co_return;
  if (!plan.restarter) plan.restarter = std::make_shared<ExecRestarter>();
  plan.restarter->mark_descriptors();
  // An empty function means no shutdown step, and the process is replaced directly.
  if (plan.orderly_shutdown) co_await plan.orderly_shutdown();
  plan.restarter->replace_process(executable);
}

void spawn_restart(const asio::any_io_executor& executor, RestartPlan plan, std::filesystem::path executable) {
  asio::co_spawn(executor, restart_after_delay(std::move(plan), std::move(executable)), asio::detached);
}

}  // namespace dravik::server::updater
