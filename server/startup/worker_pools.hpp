#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "server/app_state.hpp"

namespace dravik::server::startup {

// Stops every worker pool of `state` taking work, runs what they hold and
// joins their threads. Their jobs post results to the event loops: this
// comes before a loop is destroyed, or a job still finishing could reach
// into a loop that is gone. Safe to call again; blocks the calling thread.
void shut_down_worker_pools(const AppState& state);

// The same at the panel's shutdown, on a thread of its own: the calling
// loop keeps serving what the jobs still post to it meanwhile. A copy, a
// backup or an install in flight is waited for up to `limit`; false when
// work was still running then (the drain goes on, on a thread left to end on
// its own), and the loops must then not be destroyed: the caller ends the
// process instead.
boost::asio::awaitable<bool> drain_worker_pools(const AppState& state, std::chrono::milliseconds limit);

}  // namespace dravik::server::startup
