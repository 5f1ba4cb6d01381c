#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace dravik::server::web::controllers::settings {

// The restarts whose delayed start has not happened yet, one per instance.
// A restart takes a ticket before it stops the server; a stop or delete of
// the instance (or a newer restart) voids it, so the delayed start only runs
// when its ticket is still the current one. Thread-safe.
class PendingRestarts {
 public:
  // Voids any earlier ticket of `id`.
  std::uint64_t begin(std::string_view id);
  // True while `ticket` is the current one of `id`.
  bool is_current(std::string_view id, std::uint64_t ticket) const;
  // Claims the ticket for the start: true once, and only while current.
  bool take(std::string_view id, std::uint64_t ticket);
  void cancel(std::string_view id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> tickets_;
  std::uint64_t next_ticket_ = 1;
};

}  // namespace dravik::server::web::controllers::settings
