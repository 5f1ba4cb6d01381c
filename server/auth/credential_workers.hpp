#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/concurrency/worker_pool.hpp"
#include "server/auth/address_budget.hpp"

namespace dravik::server::auth {

// The answer (503) when no credential worker frees up in time.
inline constexpr std::string_view kCredentialsBusyMessage =
    "The server is busy checking other sign-ins. Please try again in a moment.";

// Whose password check it is. A signed-in caller's own checks (password
// change, profile) run on threads of their own, so a flood of anonymous
// logins cannot keep an administrator from them.
enum class CredentialLane { SignIn, SignedIn };

struct CredentialWorkerLimits {
  // More than checks_per_address, so that one address alone never holds
  // every sign-in thread: a check from elsewhere starts at once.
  std::size_t threads = 3;
  std::size_t queue = 16;  // checks waiting for a thread
  // How long a check may wait for a queue slot before it is refused.
  std::chrono::milliseconds max_wait{5000};
  std::size_t signed_in_threads = 1;
  std::size_t signed_in_queue = 4;
  // Checks one client address may have queued or running, in each lane.
  std::size_t checks_per_address = 2;
};

// Pools of their own for bcrypt work (credential checks, new password
// hashes), so a burst of logins neither piles up without bound nor holds
// the event loop or the disk workers. Work that needs no bcrypt does not
// belong here.
class CredentialWorkers {
 public:
  explicit CredentialWorkers(CredentialWorkerLimits limits = {});

  // Queues `task`; while the queue is full it waits for a slot at most
  // max_wait, blocking the calling thread. Error: kCredentialsBusyMessage
  // (answer 503), also after shutdown.
  std::expected<void, std::string> submit(std::move_only_function<void()> task,
                                          CredentialLane lane = CredentialLane::SignIn);

  // Never waits: refuses at once when the queue is full. An event-loop caller
  // retries on its own timer until max_wait has passed, then answers 503.
  std::expected<void, std::string> try_submit(std::move_only_function<void()> task,
                                              CredentialLane lane = CredentialLane::SignIn);

  // A place for one more check of `client_address` in `lane`, to be held
  // until the check is done; none when the address has checks_per_address
  // queued or running (answer 429 at once, queue nothing).
  std::optional<AddressBudget::Slot> reserve(CredentialLane lane, std::string_view client_address);

  // The lane's pool, for callers that queue through it themselves.
  core::concurrency::WorkerPool& pool(CredentialLane lane);

  const CredentialWorkerLimits& limits() const { return limits_; }
  // Runs what is queued and joins the threads.
  void shutdown();

 private:
  struct Lane {
    Lane(std::size_t threads, std::size_t queue, std::size_t per_address)
        : pool(threads, queue), budget(per_address) {}
    core::concurrency::WorkerPool pool;
    AddressBudget budget;
  };

  Lane& lane(CredentialLane which) { return which == CredentialLane::SignIn ? sign_in_ : signed_in_; }

  CredentialWorkerLimits limits_;
  Lane sign_in_;
  Lane signed_in_;
};

}  // namespace dravik::server::auth
