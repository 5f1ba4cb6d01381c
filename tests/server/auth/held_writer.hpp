#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "server/auth/record_writer.hpp"

namespace dravik::tests {

// A RecordWriter that stops inside its first write until release(), then
// writes for real, so a test can look at a store while a save is in
// progress. Waits are bounded, so a test that goes wrong fails, not hangs.
class HeldWriter {
 public:
  static constexpr auto kDeadline = std::chrono::seconds(20);

  server::auth::RecordWriter writer(mode_t mode = 0600) {
    return [state = state_, real = server::auth::atomic_record_writer(mode)](
               const std::filesystem::path& path, std::string_view text) -> std::expected<void, std::string> {
      if (!state->held.exchange(true)) {
        state->entered.set_value();
        state->released.wait_for(kDeadline);
      }
      return real(path, text);
    };
  }

  // True once the first write has begun and is being held.
  bool wait_until_entered() {
    return state_->entered_future.wait_for(kDeadline) == std::future_status::ready;
  }
  void release() {
    if (!state_->release_sent) {
      state_->release_sent = true;
      state_->release.set_value();
    }
  }
  ~HeldWriter() { release(); }

 private:
  struct State {
    std::atomic<bool> held{false};
    bool release_sent = false;
    std::promise<void> entered;
    std::future<void> entered_future = entered.get_future();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// True when `result` is ready within the deadline: the caller was not made
// to wait for a held write.
template <class T>
bool answers_without_waiting(std::future<T>& result) {
  return result.wait_for(HeldWriter::kDeadline) == std::future_status::ready;
}

}  // namespace dravik::tests
