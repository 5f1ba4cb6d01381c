#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/concurrency/worker_pool.hpp"

namespace dravik::server::auth {

// The answer (503) when no credential worker frees up in time.
inline constexpr std::string_view kCredentialsBusyMessage =
    "The server is busy checking other sign-ins. Please try again in a moment.";

struct CredentialWorkerLimits {
  std::size_t threads = 2;
  std::size_t queue = 16;  // checks waiting for a thread
  // How long a check may wait for a queue slot before it is refused.
  std::chrono::milliseconds max_wait{5000};
};

// A pool of its own for bcrypt work (credential checks, new password
// hashes), so a burst of logins neither piles up without bound nor holds
// the event loop or the disk workers.
class CredentialWorkers {
 public:
  explicit CredentialWorkers(CredentialWorkerLimits limits = {});

  // Queues `task`; while the queue is full it waits for a slot at most
  // max_wait, blocking the calling thread. Error: kCredentialsBusyMessage
  // (answer 503), also after shutdown.
  std::expected<void, std::string> submit(std::move_only_function<void()> task);

  // Never waits: refuses at once when the queue is full. An event-loop caller
  // retries on its own timer until max_wait has passed, then answers 503.
  std::expected<void, std::string> try_submit(std::move_only_function<void()> task);

  const CredentialWorkerLimits& limits() const { return limits_; }
  // Runs what is queued and joins the threads.
  void shutdown() { pool_.shutdown(); }

 private:
  CredentialWorkerLimits limits_;
  core::concurrency::WorkerPool pool_;
};

}  // namespace dravik::server::auth
