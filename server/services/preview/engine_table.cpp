/*
 * Keeps a mutex-guarded map from instance id to a shared entry and lets a claim, a kill and a
 * release meet there from different threads. claim() puts an entry in the map and hands out a slot
 * that shares it; the worker attaches its engine's pidfd through that slot, and kill() or
 * kill_all() reach the same entry to cancel and signal it. Releasing the slot takes the entry out
 * and wakes the waiters. The table's mutex and an entry's mutex are never held together, so they
 * need no lock order.
 */
#include "server/services/preview/engine_table.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <utility>

namespace dravik::server::services::preview {
namespace {

void kill_by_pidfd(int pidfd) {
  // An engine that has already exited (or been reaped) answers ESRCH; the
  // pidfd never names another process.
  if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

}  // namespace

std::string_view describe(EngineRefusal refusal) {
  switch (refusal) {
    case EngineRefusal::instance_busy:
      return "A world generation is already running for this instance; wait for it to finish.";
    case EngineRefusal::host_full:
      return "The host already runs as many world generations as it may; try again in a moment.";
    case EngineRefusal::shutting_down:
      return "The panel is shutting down; no world generation can start.";
  }
  return "No world generation can start now.";
}

// Shared by the slot and the table's map, so it stays valid for a kill that found it just before
// the slot was released.
struct EngineSlot::Entry {
  std::string instance_id;
  std::atomic<bool> cancelled{false};
  std::mutex mutex;  // guards pidfd against a kill racing the caller's close
  int pidfd = -1;
};

struct EngineTable::State {
  mutable std::mutex mutex;
  mutable std::condition_variable freed;
  std::size_t host_limit;
  bool shutting_down = false;
  std::map<std::string, std::shared_ptr<EngineSlot::Entry>, std::less<>> slots;
};

// The claim held so far is given back before the new one is taken over. Without the self check,
// release() would drop the very claim being moved.
EngineSlot& EngineSlot::operator=(EngineSlot&& other) noexcept {
  if (this != &other) {
    release();
    entry_ = std::move(other.entry_);
    table_ = std::move(other.table_);
  }
  return *this;
}

EngineSlot::~EngineSlot() { release(); }

// Both members are emptied first, so a second call, or the destructor after it, does nothing. If
// the table is already gone there is no map to clean.
void EngineSlot::release() {
  auto entry = std::exchange(entry_, nullptr);
  auto table = std::exchange(table_, {}).lock();
  if (!entry || !table) return;
  std::lock_guard lock(table->state_->mutex);
  auto found = table->state_->slots.find(entry->instance_id);
  // The entry is compared as well as the id, so a slot can take out only its own claim.
  if (found != table->state_->slots.end() && found->second == entry) table->state_->slots.erase(found);
  table->state_->freed.notify_all();
}

// Takes the mutex kill() holds while it sets the flag and signals: whichever comes first, the
// engine gets its SIGKILL.
void EngineSlot::attach_process(int, int pidfd) {
  if (!entry_) return;
  std::lock_guard lock(entry_->mutex);
  entry_->pidfd = pidfd;
  // A shutdown that came before the engine was attached still ends it.
  if (entry_->cancelled.load()) kill_by_pidfd(pidfd);
}

void EngineSlot::detach_process() {
  if (!entry_) return;
  std::lock_guard lock(entry_->mutex);
  entry_->pidfd = -1;
}

bool EngineSlot::cancelled() const { return entry_ && entry_->cancelled.load(); }

std::shared_ptr<EngineTable> EngineTable::create(std::size_t host_limit) {
  return std::shared_ptr<EngineTable>(new EngineTable(host_limit));
}

EngineTable::EngineTable(std::size_t host_limit) : state_(std::make_shared<State>()) {
  state_->host_limit = host_limit;
}

std::expected<EngineSlot, EngineRefusal> EngineTable::claim(std::string_view instance_id) {
  // One lock covers the checks and the insertion, so two claims cannot both take the last place.
  // With a limit of 2 and slots for a and b, another claim for a is instance_busy and one for c is
  // host_full.
  std::lock_guard lock(state_->mutex);
  if (state_->shutting_down) return std::unexpected(EngineRefusal::shutting_down);
  if (state_->slots.contains(instance_id)) return std::unexpected(EngineRefusal::instance_busy);
  if (state_->slots.size() >= state_->host_limit) return std::unexpected(EngineRefusal::host_full);
  auto entry = std::make_shared<EngineSlot::Entry>();
  entry->instance_id = std::string(instance_id);
  state_->slots.emplace(entry->instance_id, entry);
  EngineSlot slot;
  slot.entry_ = std::move(entry);
  slot.table_ = weak_from_this();
  return slot;
}

bool EngineTable::running(std::string_view instance_id) const {
  std::lock_guard lock(state_->mutex);
  return state_->slots.contains(instance_id);
}

std::size_t EngineTable::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->slots.size();
}

void EngineTable::kill(std::string_view instance_id) {
  std::shared_ptr<EngineSlot::Entry> entry;
  {
    std::lock_guard lock(state_->mutex);
    auto found = state_->slots.find(instance_id);
    if (found == state_->slots.end()) return;
    entry = found->second;
  }
  std::lock_guard lock(entry->mutex);
  entry->cancelled.store(true);
  kill_by_pidfd(entry->pidfd);
}

bool EngineTable::wait_free(std::string_view instance_id, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mutex);
  // The condition is tested before any waiting, so a deadline already past still gives true for a
  // free instance.
  return state_->freed.wait_until(lock, deadline, [&] { return !state_->slots.contains(instance_id); });
}

void EngineTable::kill_all() {
  std::map<std::string, std::shared_ptr<EngineSlot::Entry>, std::less<>> slots;
  {
    std::lock_guard lock(state_->mutex);
    // Set under the same lock as the copy below: a claim is either in the copy and gets killed, or
    // comes later and is refused.
    state_->shutting_down = true;
    slots = state_->slots;
  }
  for (const auto& [id, entry] : slots) {
    std::lock_guard lock(entry->mutex);
    entry->cancelled.store(true);
    kill_by_pidfd(entry->pidfd);
  }
}

}  // namespace dravik::server::services::preview
