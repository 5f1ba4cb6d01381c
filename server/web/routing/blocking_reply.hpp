#pragma once

#include <boost/asio/awaitable.hpp>

#include <utility>

#include "server/web/routing/api_error.hpp"
#include "server/web/routing/blocking_call.hpp"

namespace dravik::server::web::routing {

// The 500 of work the worker pool would not or could not run.
ApiError pool_refusal_error(BlockingCallError error);
Response pool_refusal(BlockingCallError error, unsigned http_version);

// An empty 204.
Response no_content(unsigned http_version);

// Runs `work` (returning std::expected<json, ApiError>) on `state.workers`
// and answers its JSON with `status`, its ApiError, or the pool's refusal.
template <class State, class Work>
boost::asio::awaitable<Response> json_on_workers(const State& state, Work work, unsigned status,
                                                 unsigned http_version) {
  auto outcome = co_await run_blocking(*state.workers, std::move(work));
  if (!outcome) co_return pool_refusal(outcome.error(), http_version);
  if (!*outcome) co_return to_response(std::move(outcome->error()), http_version);
  co_return json_response(**outcome, status, http_version);
}

// As json_on_workers for work returning std::expected<void, ApiError>: 204.
template <class State, class Work>
boost::asio::awaitable<Response> no_content_on_workers(const State& state, Work work, unsigned http_version) {
  auto outcome = co_await run_blocking(*state.workers, std::move(work));
  if (!outcome) co_return pool_refusal(outcome.error(), http_version);
  if (!*outcome) co_return to_response(std::move(outcome->error()), http_version);
  co_return no_content(http_version);
}

}  // namespace dravik::server::web::routing
