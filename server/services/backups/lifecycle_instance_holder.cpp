#include "server/services/backups/lifecycle_instance_holder.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "server/instance/instance_settings.hpp"
#include "server/process/process_stop.hpp"

namespace dravik::server::services {
namespace {

using Clock = std::chrono::steady_clock;
using instance::InstancePhase;

// How often a stop looks whether another stop or a cancelled start has ended.
constexpr std::chrono::milliseconds kPhaseLook{20};

// The real hold: the registry's operation mark, and the lifecycle's stop and
// start made under it.
class LifecycleHeldInstance final : public HeldInstance {
 public:
  LifecycleHeldInstance(std::shared_ptr<instance::InstanceLifecycle> lifecycle, std::string id,
                        instance::OperationMark mark)
      : lifecycle_(std::move(lifecycle)), id_(std::move(id)), mark_(std::move(mark)) {}

  bool is_running() const override { return registry().phase(id_) != InstancePhase::stopped; }

  bool send_command(std::string_view command) override {
    auto process = registry().get_process(id_);
    if (!process) return false;
    return process::send_command(*process, command, lifecycle_->services().timings).has_value();
  }

  std::expected<void, core::model::InstanceError> stop() override {
    // A stop begun before the hold owns the server until it ends: stopping
    // over it would report the server gone while it still shuts down.
    wait_while(InstancePhase::stopping);
    auto stopped = lifecycle_->stop_instance_without_reason(id_, &mark_);
    if (!stopped) return stopped;
    // A start cancelled by this stop still holds its starting mark a moment.
    wait_while(InstancePhase::starting);
    return {};
  }

  std::expected<void, core::model::InstanceError> start() override {
    return lifecycle_->start_instance(id_, instance::StartOptions{.under_mark = &mark_, .make_active = false});
  }

  std::expected<void, core::model::InstanceError> reload_after_restore() override {
    auto reloaded = instance::reload_instance_config(registry(), id_);
    if (!reloaded) return std::unexpected(reloaded.error());
    return {};
  }

 private:
  instance::InstanceManager& registry() const { return *lifecycle_->registry(); }

  // Bounded by the same deadline a start gives a stop in progress.
  void wait_while(InstancePhase phase) const {
    const auto deadline = Clock::now() + lifecycle_->services().timings.start_waits_for_stop;
    while (registry().phase(id_) == phase && Clock::now() < deadline) std::this_thread::sleep_for(kPhaseLook);
  }

  std::shared_ptr<instance::InstanceLifecycle> lifecycle_;
  std::string id_;
  instance::OperationMark mark_;
};

}  // namespace

LifecycleInstanceHolder::LifecycleInstanceHolder(std::shared_ptr<instance::InstanceLifecycle> lifecycle)
    : lifecycle_(std::move(lifecycle)) {}

std::expected<std::unique_ptr<HeldInstance>, core::model::InstanceError> LifecycleInstanceHolder::hold(
    const std::string& id, instance::OperationKind kind) {
  auto mark = lifecycle_->registry()->mark_operation(id, kind);
  if (!mark) return std::unexpected(mark.error());
  return std::make_unique<LifecycleHeldInstance>(lifecycle_, id, std::move(*mark));
}

}  // namespace dravik::server::services
