#include "server/auth/credential_workers.hpp"

namespace dravik::server::auth {

CredentialWorkers::CredentialWorkers(CredentialWorkerLimits limits)
    : limits_(limits), pool_(limits.threads, limits.queue) {}

std::expected<void, std::string> CredentialWorkers::submit(std::move_only_function<void()> task) {
  const auto deadline = core::concurrency::WorkerPool::Clock::now() + limits_.max_wait;
  if (!pool_.submit_wait(std::move(task), deadline)) return std::unexpected(std::string(kCredentialsBusyMessage));
  return {};
}

std::expected<void, std::string> CredentialWorkers::try_submit(std::move_only_function<void()> task) {
  if (!pool_.submit(std::move(task))) return std::unexpected(std::string(kCredentialsBusyMessage));
  return {};
}

}  // namespace dravik::server::auth
