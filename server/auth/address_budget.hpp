#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dravik::server::auth {

// Counts the credential checks each client address has queued or running,
// so that one address cannot take every worker. A slot is held from before
// the check is queued until it has finished.
class AddressBudget {
 public:
  class Slot;

  // `per_address` is raised to at least 1.
  explicit AddressBudget(std::size_t per_address);

  // A slot for `address`, or none when it already holds per_address of them.
  std::optional<Slot> take(std::string_view address);
  std::size_t in_use(std::string_view address) const;
  std::size_t per_address() const { return per_address_; }

 private:
  struct Counts {
    std::mutex mutex;
    std::unordered_map<std::string, std::size_t> taken;
  };

  std::size_t per_address_;
  // Shared with the slots, which may outlive the budget.
  std::shared_ptr<Counts> counts_;
};

// Gives its address's place back when destroyed; move-only.
class AddressBudget::Slot {
 public:
  Slot(Slot&& other) noexcept = default;
  Slot& operator=(Slot&& other) noexcept;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { release(); }

 private:
  friend class AddressBudget;
  Slot(std::shared_ptr<Counts> counts, std::string address) : counts_(std::move(counts)), address_(std::move(address)) {}
  void release();

  std::shared_ptr<Counts> counts_;
  std::string address_;
};

}  // namespace dravik::server::auth
