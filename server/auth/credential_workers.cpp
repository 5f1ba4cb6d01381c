/*
 * Runs password work on two separate lanes, each with its own pool and its own per-address budget.
 * Submitting does not touch the budget: a caller first takes a slot with reserve, for the same
 * lane, and keeps it until its task is done.
 */
#include "server/auth/credential_workers.hpp"

namespace dravik::server::auth {

CredentialWorkers::CredentialWorkers(CredentialWorkerLimits limits)
    : limits_(limits),
      sign_in_(limits.threads, limits.queue, limits.checks_per_address),
      signed_in_(limits.signed_in_threads, limits.signed_in_queue, limits.checks_per_address) {}

std::expected<void, std::string> CredentialWorkers::submit(std::move_only_function<void()> task,
                                                           CredentialLane which) {
  // The deadline is fixed before the wait starts, so max_wait bounds the whole wait for a queue
  // slot.
  const auto deadline = core::concurrency::WorkerPool::Clock::now() + limits_.max_wait;
  if (!lane(which).pool.submit_wait(std::move(task), deadline)) {
    return std::unexpected(std::string(kCredentialsBusyMessage));
  }
  return {};
}

std::expected<void, std::string> CredentialWorkers::try_submit(std::move_only_function<void()> task,
                                                               CredentialLane which) {
  if (!lane(which).pool.submit(std::move(task))) return std::unexpected(std::string(kCredentialsBusyMessage));
  return {};
}

std::optional<AddressBudget::Slot> CredentialWorkers::reserve(CredentialLane which, std::string_view client_address) {
  return lane(which).budget.take(client_address);
}

core::concurrency::WorkerPool& CredentialWorkers::pool(CredentialLane which) { return lane(which).pool; }

void CredentialWorkers::shutdown() {
  // The lanes stop one after the other, so sign-in work ends before the signed-in pool is told to
  // stop.
  sign_in_.pool.shutdown();
  signed_in_.pool.shutdown();
}

}  // namespace dravik::server::auth
