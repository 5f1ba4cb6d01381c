#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "core/concurrency/worker_pool.hpp"
#include "server/instance/instance_lifecycle.hpp"

namespace dravik::server::web::routing {

// Starts an instance's server on the worker pool (a start blocks through the
// install and launch), never on an event-loop thread. The error is the
// sentence to log: the registry's refusal or a full pool.
boost::asio::awaitable<std::expected<void, std::string>> start_instance_on_workers(
    std::shared_ptr<instance::InstanceLifecycle> lifecycle, std::shared_ptr<core::concurrency::WorkerPool> workers,
    std::string id);

}  // namespace dravik::server::web::routing
