/*
 * Opens, tracks and closes the listeners of the public port and of instances with their own port.
 * All listeners share one context and one set of connection slots, so the limits are counted
 * across ports. The mutex guards the stopped flag, the listener maps and the bind errors; sockets
 * are opened and stopped outside it, and the state is checked again before a new listener is kept.
 * Once stopped, later binds are dropped. The registry drives this through a small adapter that
 * holds the multiplexer weakly.
 */
#include "server/multiplexer/multiplexer.hpp"

#include "core/log/logging.hpp"
#include "server/multiplexer/game_listener.hpp"
#include "server/multiplexer/log_target.hpp"

namespace dravik::server::multiplexer {

namespace {

// Never calls back into the registry: the registry calls it under its binder
// lock. Held weakly, as the multiplexer's context holds the registry.
class MultiplexerPortBinder final : public instance::PortBinder {
 public:
  explicit MultiplexerPortBinder(std::weak_ptr<Multiplexer> multiplexer) : multiplexer_(std::move(multiplexer)) {}

  // The weak pointer is locked for the length of the call, which keeps the multiplexer alive
  // meanwhile; once it is gone, the call does nothing.
  void bind(const core::model::InstanceConfig& config) override {
    if (auto held = multiplexer_.lock()) held->bind_instance(config);
  }
  void rebind(const core::model::InstanceConfig& config) override {
    if (auto held = multiplexer_.lock()) {
      // Must come first: bind_instance returns early for an id already bound, so a changed port
      // would otherwise be ignored.
      held->unbind_instance(config.id);
      held->bind_instance(config);
    }
  }
  void unbind(const std::string& instance_id) override {
    if (auto held = multiplexer_.lock()) held->unbind_instance(instance_id);
  }
  std::optional<std::string> bind_error(const std::string& instance_id) const override {
    if (auto held = multiplexer_.lock()) return held->bind_error(instance_id);
    return std::nullopt;
  }
  bool can_listen(std::int32_t port) const override {
    // Checked before the narrowing cast, which would turn 65536 into 0 and 65537 into 1.
    if (port < 1 || port > 65535) return false;
    auto held = multiplexer_.lock();
    // With the multiplexer gone there is nothing to test the port against, and the answer is yes.
    return !held || held->can_listen(static_cast<std::uint16_t>(port));
  }

 private:
  std::weak_ptr<Multiplexer> multiplexer_;
};

}  // namespace

// The slots read their limits from context_, not from the parameter, which has been moved from by
// then. This relies on context_ being declared before slots_ in the class.
Multiplexer::Multiplexer(boost::asio::any_io_executor executor, MultiplexerContext context)
    : executor_(std::move(executor)),
      context_(std::make_shared<const MultiplexerContext>(std::move(context))),
      slots_(std::make_shared<ConnectionSlots>(context_->limits.max_connections, context_->limits.max_per_address)) {}

void Multiplexer::start_public(std::uint16_t port) {
  auto listener = GameListener::open(executor_, context_, slots_, port, std::nullopt);
  // open() has logged the reason already; public_ stays empty and public_sockets() reports 0.
  if (!listener) return;
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  public_ = std::move(*listener);
  public_->start();
}

void Multiplexer::bind_instance(const core::model::InstanceConfig& instance) {
  if (instance.external_mc_port <= 0) {
    core::log::logger(kLogTarget)->warn("Instance '{}' has no external port assigned; skipping port binding", instance.name);
    return;
  }
  const auto public_port = context_->config->current_server_config().public_port;
  if (instance.external_mc_port == public_port) {
    core::log::logger(kLogTarget)->info("Instance '{}' uses the main multiplexer port {} (served by the public listener)", instance.name,
                public_port);
    return;
  }
  {
    // A first look that saves opening sockets for nothing. The lock is released before open(), so
    // the same conditions are tested again below.
    std::lock_guard lock(mutex_);
    if (stopped_ || bound_.contains(instance.id)) return;
  }
  core::log::logger(kLogTarget)->info("Bound external port {} -> instance '{}' (internal {})", instance.external_mc_port, instance.name,
              instance.internal_mc_port);
  auto listener =
      GameListener::open(executor_, context_, slots_, static_cast<std::uint16_t>(instance.external_mc_port), instance);
  std::lock_guard lock(mutex_);
  if (!listener) {
    bind_errors_.insert_or_assign(instance.id, std::move(listener.error()));
    return;
  }
  bind_errors_.erase(instance.id);
  // A bind that raced this one, or a stop, wins; this listener is dropped unstarted.
  if (stopped_ || !bound_.emplace(instance.id, *listener).second) return;
  (*listener)->start();
}

// Clears the stored bind error even when the id has no listener, so an instance whose bind failed
// is forgotten too. The listener is moved out under the lock and stopped after it.
void Multiplexer::unbind_instance(const std::string& id) {
  std::shared_ptr<GameListener> listener;
  {
    std::lock_guard lock(mutex_);
    bind_errors_.erase(id);
    auto found = bound_.find(id);
    if (found == bound_.end()) return;
    listener = std::move(found->second);
    bound_.erase(found);
  }
  listener->stop();
  core::log::logger(kLogTarget)->info("Unbound external port for instance {}", id);
}

void Multiplexer::stop() {
  std::shared_ptr<GameListener> public_listener;
  std::map<std::string, std::shared_ptr<GameListener>> bound;
  {
    std::lock_guard lock(mutex_);
    // Set in the same locked section that takes the listeners: a racing bind has either stored its
    // listener, which is stopped below, or sees the flag and drops it.
    stopped_ = true;
    public_listener = std::move(public_);
    bound.swap(bound_);
  }
  if (public_listener) public_listener->stop();
  for (auto& [id, listener] : bound) listener->stop();
}

// Takes no lock, as the executor and the context are not changed after construction.
bool Multiplexer::can_listen(std::uint16_t port) const { return GameListener::can_bind(executor_, context_->listen, port); }

std::optional<std::string> Multiplexer::bind_error(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto found = bind_errors_.find(id);
  if (found == bind_errors_.end()) return std::nullopt;
  // Returned as a copy, so the caller's text stays valid when the entry is replaced or erased
  // after the lock is released.
  return found->second;
}

bool Multiplexer::is_bound(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return bound_.contains(id);
}

std::size_t Multiplexer::public_sockets() const {
  std::lock_guard lock(mutex_);
  return public_ ? public_->socket_count() : 0;
}

// The multiplexer must be owned by a shared_ptr here; otherwise the weak pointer is empty and the
// binder's calls have no effect.
std::shared_ptr<instance::PortBinder> Multiplexer::port_binder() {
  return std::make_shared<MultiplexerPortBinder>(weak_from_this());
}

}  // namespace dravik::server::multiplexer
