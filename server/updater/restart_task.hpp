#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "server/updater/restarter.hpp"

namespace dravik::server::updater {

// How the process ends after a successful apply.
struct RestartPlan {
  std::chrono::milliseconds delay{1000};  // lets the reply reach the browser
  // The orderly shutdown (listeners, then servers). It must complete without
  // ending the runtime that runs the restart task.
  std::function<boost::asio::awaitable<void>()> orderly_shutdown;
  std::shared_ptr<Restarter> restarter;  // null: ExecRestarter with this process's arguments
};

// Waits `delay`, marks descriptors close-on-exec, runs the orderly shutdown
// and replaces the process with `executable`.
boost::asio::awaitable<void> restart_after_delay(RestartPlan plan, std::filesystem::path executable);

// Starts restart_after_delay as a task of its own, not waited for.
void spawn_restart(const boost::asio::any_io_executor& executor, RestartPlan plan, std::filesystem::path executable);

}  // namespace dravik::server::updater
