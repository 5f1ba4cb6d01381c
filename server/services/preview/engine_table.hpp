#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace dravik::server::services::preview {

enum class EngineRefusal {
  instance_busy,  // this instance already has a generation (409)
  host_full,      // the host runs as many engines as it may (503)
  shutting_down,  // the panel is stopping (503)
};

// One English sentence for the refusal.
std::string_view describe(EngineRefusal refusal);

class EngineTable;

// A claimed generation of one instance. The worker attaches its engine's
// process so that a shutdown can kill it; dropping the slot frees it.
class EngineSlot {
 public:
  EngineSlot() = default;
  EngineSlot(EngineSlot&&) noexcept = default;
  EngineSlot& operator=(EngineSlot&& other) noexcept;
  EngineSlot(const EngineSlot&) = delete;
  EngineSlot& operator=(const EngineSlot&) = delete;
  ~EngineSlot();

  // Registers the running engine (its pidfd stays owned by the caller, who
  // detaches it before closing it). After kill_all() it is killed at once.
  void attach_process(int pid, int pidfd);
  void detach_process();
  // True once the table was told to end everything.
  bool cancelled() const;
  bool held() const { return entry_ != nullptr; }
  // Frees the slot now (as the destructor does).
  void release();

 private:
  friend class EngineTable;
  struct Entry;
  std::shared_ptr<Entry> entry_;
  std::weak_ptr<EngineTable> table_;
};

// The engines the panel runs: at most one generation per instance and
// `host_limit` on the host. kill_all() at shutdown kills every attached
// engine and refuses new claims.
class EngineTable : public std::enable_shared_from_this<EngineTable> {
 public:
  static std::shared_ptr<EngineTable> create(std::size_t host_limit = 2);

  // Refused while the instance has a slot, the host has host_limit of them,
  // or after kill_all().
  std::expected<EngineSlot, EngineRefusal> claim(std::string_view instance_id);
  bool running(std::string_view instance_id) const;
  std::size_t size() const;
  // Ends the instance's generation: its engine gets SIGKILL and its slot is
  // cancelled (the run gives up and puts the instance's files back).
  void kill(std::string_view instance_id);
  // Waits until the instance has no slot; false at the deadline.
  bool wait_free(std::string_view instance_id, std::chrono::steady_clock::time_point deadline) const;
  // Shutdown: every attached engine gets SIGKILL, every slot is cancelled,
  // and no claim succeeds any more.
  void kill_all();

 private:
  explicit EngineTable(std::size_t host_limit);
  struct State;
  std::shared_ptr<State> state_;
  friend class EngineSlot;
};

}  // namespace dravik::server::services::preview
