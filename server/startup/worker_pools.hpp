#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "server/app_state.hpp"

namespace dravik::server::startup {

// Stops every worker pool of `state` taking work, runs what they hold and
// joins their threads. Their jobs post results to the event loops: this
// comes before a loop is destroyed, or a job still finishing could reach
// into a loop that is gone. Safe to call again; blocks the calling thread.
void shut_down_worker_pools(const AppState& state);

// The same at the panel's shutdown, on a thread of its own: the calling
// loop keeps serving what the jobs still post to it meanwhile. While
// `waited_for_whole` says work is under way that the shutdown waits for
// however long it runs, the drain waits; the rest of the work (a request
// caught in a file system that stopped answering, say) is waited for up to
// `limit` from the moment no such work is under way. False when work was
// still running then (the drain goes on, on a thread left to end on its own),
// and the loops must then not be destroyed: the caller ends the process
// instead.
boost::asio::awaitable<bool> drain_worker_pools(const AppState& state, std::chrono::milliseconds limit,
                                                std::function<bool()> waited_for_whole);

// Whether a backup or a restore holds an instance of `state`. Neither can
// be caught in a file system that stopped answering (a backup's walk never
// enters a mount point, a restore refuses one in the folder it replaces), so
// an ordinary stop waits for them to end instead of dropping what a user
// asked for.
bool backup_or_restore_under_way(const AppState& state);

// The operations still holding instances, as a log names them: "clone of
// instance abc".
std::vector<std::string> operations_under_way(const AppState& state);

}  // namespace dravik::server::startup
