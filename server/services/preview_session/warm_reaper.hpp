#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/concurrency/worker_pool.hpp"
#include "server/runtime/periodic_task.hpp"
#include "server/services/preview_session/warm_session_manager.hpp"

namespace dravik::server::services::preview_session {

// The idle check of the warm sessions: a tick at once, then one every reap
// period. A tick only hands the pass to `workers` (ending an engine waits
// for it), and no pass starts while the previous one runs.
std::shared_ptr<runtime::PeriodicTask> spawn_warm_reaper(const boost::asio::any_io_executor& executor,
                                                         std::weak_ptr<WarmSessionManager> manager,
                                                         std::weak_ptr<core::concurrency::WorkerPool> workers);

}  // namespace dravik::server::services::preview_session
