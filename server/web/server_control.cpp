#include "server/web/server_control.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/process/process_start.hpp"
#include "server/process/process_stop.hpp"
#include "server/web/routing/blocking_call.hpp"

namespace dravik::server::web {

namespace asio = boost::asio;

namespace {

// How often the shutdown looks whether every server has stopped.
constexpr auto kStopPollInterval = std::chrono::milliseconds(20);
// Starts and stops wait for installations and shutdowns; they may queue for
// as long as a stop can take rather than fail while the pool is busy.
constexpr routing::BlockingCallLimits kLifecycleQueueWait{.queue_wait = std::chrono::seconds(60),
                                                 .retry_interval = std::chrono::milliseconds(50)};

// The legacy server's stop, with the lifecycle's timings; blocking.
std::expected<void, process::ProcessError> stop_legacy_server(const AppState& state) {
  return process::stop_process(*state.process, state.lifecycle->services().timings);
}

asio::awaitable<std::expected<void, core::model::InstanceError>> start_on_workers(AppState state, std::string id) {
  auto work = [&state, &id] { return state.lifecycle->start_instance(id); };
  auto outcome = co_await routing::run_blocking(*state.workers, work, kLifecycleQueueWait);
  if (!outcome) co_return std::unexpected(core::model::InstanceError::io(std::string(describe(outcome.error()))));
  co_return *outcome;
}

asio::awaitable<std::expected<void, core::model::InstanceError>> stop_on_workers(AppState state, std::string id,
                                                                                 std::optional<std::string> reason) {
  auto work = [&state, &id, &reason] { return state.lifecycle->stop_instance(id, reason); };
  auto outcome = co_await routing::run_blocking(*state.workers, work, kLifecycleQueueWait);
  if (!outcome) co_return std::unexpected(core::model::InstanceError::io(std::string(describe(outcome.error()))));
  co_return *outcome;
}

asio::awaitable<std::expected<void, std::string>> start_legacy_on_workers(AppState state) {
  auto work = [&state] { return process::start_process(*state.process, state.lifecycle->services()); };
  auto outcome = co_await routing::run_blocking(*state.workers, work, kLifecycleQueueWait);
  if (!outcome) co_return std::unexpected(std::string(describe(outcome.error())));
  if (!*outcome) co_return std::unexpected(process::process_error_message(outcome->error()));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> stop_legacy_on_workers(AppState state) {
  auto work = [&state] { return stop_legacy_server(state); };
  (void)co_await routing::run_blocking(*state.workers, work, kLifecycleQueueWait);
}

}  // namespace

controllers::instances::InstanceLifecycle instance_lifecycle_on_workers(const AppState& state) {
  controllers::instances::InstanceLifecycle lifecycle;
  lifecycle.start = [state](std::string id) { return start_on_workers(state, std::move(id)); };
  lifecycle.stop = [state](std::string id, std::optional<std::string> reason) {
    return stop_on_workers(state, std::move(id), std::move(reason));
  };
  return lifecycle;
}

controllers::settings::LegacyServerControl legacy_control_on_workers(const AppState& state) {
  controllers::settings::LegacyServerControl legacy;
  legacy.start = [state] { return start_legacy_on_workers(state); };
  legacy.stop = [state] { return stop_legacy_on_workers(state); };
  legacy.running = [process = state.process] { return process->is_running(); };
  legacy.exit_code = [process = state.process] { return process::process_exit_code(*process); };
  return legacy;
}

asio::awaitable<void> stop_every_server(const AppState& state) {
  // On a thread of its own: the workers may be busy with requests, and the
  // shutdown must not queue behind them.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread stopper([state, done] {
    std::jthread legacy([&state] { (void)stop_legacy_server(state); });
    instance::stop_all_instances(*state.lifecycle);
    legacy.join();
    done->store(true);
  });
  // Each stop is bounded, so this wait is too; it holds no event-loop thread.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done->load()) {
    timer.expires_after(kStopPollInterval);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  stopper.join();
}

}  // namespace dravik::server::web
