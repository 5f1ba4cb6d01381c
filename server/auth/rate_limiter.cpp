/*
 * Limits attempts per key by counting them in fixed windows, with all counters in one map under
 * one mutex. A check finds or opens the key's window, restarts it once its length has passed, then
 * either counts the attempt or answers with a waiting time. A window whose key is not checked
 * again stays in the map until a reset or a purge removes it.
 */
#include "server/auth/rate_limiter.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/text/case.hpp"
#include "core/text/utf8.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::server::auth {
RateLimiter::RateLimiter(RateLimit limit, std::shared_ptr<const Clock> clock)
    : limit_(limit), clock_(std::move(clock)) {}

std::chrono::nanoseconds RateLimiter::elapsed(const Window& window, MonotonicTime now) const {
  // The clock is read before the mutex is taken, so another thread may have opened the window
  // later than this caller's now; such a negative age counts as zero.
  return std::max(std::chrono::nanoseconds::zero(), std::chrono::nanoseconds(now - window.start));
}

std::expected<void, RateLimited> RateLimiter::check(std::string_view key) {
  const MonotonicTime now = clock_->monotonic();
  std::lock_guard lock(mutex_);
  auto it = windows_.find(key);
  if (it == windows_.end()) it = windows_.emplace(std::string(key), Window{now, 0}).first;
  Window& window = it->second;
  if (elapsed(window, now) >= limit_.window) window = Window{now, 0};
  if (window.count < limit_.max_attempts) {
    ++window.count;
    return {};
  }
  const auto remaining = std::max(std::chrono::nanoseconds::zero(), limit_.window - elapsed(window, now));
  // Part seconds are cut off: 59.9 s left is reported as 59, and 0.4 s, which would give 0, is
  // raised to 1 below.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
  return std::unexpected(RateLimited{std::max<std::uint64_t>(1, static_cast<std::uint64_t>(seconds))});
}

void RateLimiter::reset(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (const auto it = windows_.find(key); it != windows_.end()) windows_.erase(it);
}

void RateLimiter::purge() { purge(clock_->monotonic()); }

void RateLimiter::purge(MonotonicTime now) {
  std::lock_guard lock(mutex_);
  std::erase_if(windows_, [&](const auto& entry) { return elapsed(entry.second, now) >= limit_.window; });
}

std::size_t RateLimiter::key_count() const {
  std::lock_guard lock(mutex_);
  return windows_.size();
}

std::string login_limit_key(std::string_view username, std::string_view client_address) {
  const std::string lowered = core::text::to_lower(core::text::trim(username));
  // Cut at a character boundary so the key stays valid UTF-8.
  const std::string_view name = core::text::utf8_prefix(lowered, kLimitKeyNameBytes);
  return fmt::format("ip:{}:user:{}", client_address, name.empty() ? std::string_view("unknown") : name);
}

}  // namespace dravik::server::auth
