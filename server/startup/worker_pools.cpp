#include "server/startup/worker_pools.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/concurrency/worker_pool.hpp"
#include "core/log/logging.hpp"
#include "server/auth/credential_workers.hpp"

namespace dravik::server::startup {

namespace asio = boost::asio;

namespace {

// How often the shutdown looks whether the pools have ended, and after how
// long it says what it waits for.
constexpr std::chrono::milliseconds kDrainPoll{20};
constexpr std::chrono::seconds kDrainNotice{5};

}  // namespace

void shut_down_worker_pools(const AppState& state) {
  for (const auto* pool : {&state.workers, &state.engine_workers, &state.tile_workers}) {
    if (*pool) (*pool)->shutdown();
  }
  if (state.credential_workers) state.credential_workers->shutdown();
}

namespace {

// Each instance of `state` an operation holds, with that operation.
std::vector<std::pair<std::string, instance::OperationKind>> held_instances(const AppState& state) {
  std::vector<std::pair<std::string, instance::OperationKind>> held;
  if (!state.instances) return held;
  for (const auto& instance : state.instances->list_instances()) {
    if (const auto kind = state.instances->operation(instance.id)) held.emplace_back(instance.id, *kind);
  }
  return held;
}

}  // namespace

bool backup_or_restore_under_way(const AppState& state) {
  const auto held = held_instances(state);
  return std::any_of(held.begin(), held.end(), [](const auto& item) {
    return item.second == instance::OperationKind::backup || item.second == instance::OperationKind::restore;
  });
}

std::vector<std::string> operations_under_way(const AppState& state) {
  std::vector<std::string> named;
  for (const auto& [id, kind] : held_instances(state)) {
    named.push_back(fmt::format("{} of instance {}", instance::operation_name(kind), id));
  }
  return named;
}

asio::awaitable<bool> drain_worker_pools(const AppState& state, std::chrono::milliseconds limit,
                                         std::function<bool()> waited_for_whole) {
  auto drained = std::make_shared<std::atomic<bool>>(false);
  std::thread drainer([state, drained] {
    shut_down_worker_pools(state);
    drained->store(true);
  });
  asio::steady_timer poll(co_await asio::this_coro::executor);
  const auto started = std::chrono::steady_clock::now();
  auto bound_from = started;
  bool noticed = false;
  while (!drained->load()) {
    const auto now = std::chrono::steady_clock::now();
    if (waited_for_whole && waited_for_whole()) bound_from = now;
    if (now - bound_from >= limit) {
      // Caught in a call that may never return (a file system that stopped
      // answering): the thread shares nothing with this frame but the state
      // it holds itself.
      drainer.detach();
      co_return false;
    }
    if (!noticed && now - started >= kDrainNotice) {
      noticed = true;
      core::log::logger("dravik_server")->info("Waiting for background work (a copy, backup or install) to finish...");
    }
    poll.expires_after(kDrainPoll);
    co_await poll.async_wait(asio::use_awaitable);
  }
  drainer.join();
  co_return true;
}

}  // namespace dravik::server::startup
