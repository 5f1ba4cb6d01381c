#include "server/auth/verified_tokens.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/util/constant_time.hpp"

namespace dravik::server::auth {

namespace {

// A few sessions per I/O thread cover a panel's handful of administrators.
constexpr std::size_t kRememberedPerThread = 8;

struct Remembered {
  std::string token;
  Claims claims;
};

struct ThreadTokens {
  std::vector<std::uint8_t> secret;
  std::array<Remembered, kRememberedPerThread> entries;
  std::size_t next = 0;

  // Entries verified under another secret are forgotten.
  void use_secret(std::span<const std::uint8_t> current) {
    if (std::ranges::equal(secret, current)) return;
    secret.assign(current.begin(), current.end());
    entries = {};
    next = 0;
  }

  // Remembered tokens are other callers' secrets: a probe must not learn
  // how many leading bytes it got right.
  const Claims* find(std::string_view token) const {
    for (const Remembered& entry : entries) {
      if (!entry.token.empty() && core::util::constant_time_equal(entry.token, token)) return &entry.claims;
    }
    return nullptr;
  }

  void remember(std::string_view token, const Claims& claims) {
    entries[next] = Remembered{std::string(token), claims};
    next = (next + 1) % entries.size();
  }
};

thread_local ThreadTokens t_tokens;

bool expired(const Claims& claims, std::int64_t now) { return claims.exp < now - kTokenLeewaySeconds; }

}  // namespace

std::optional<Claims> decode_session_token_remembered(std::string_view token, std::span<const std::uint8_t> secret,
                                                      std::int64_t now) {
  t_tokens.use_secret(secret);
  if (const Claims* known = t_tokens.find(token)) {
    if (expired(*known, now)) return std::nullopt;
    return *known;
  }
  auto claims = decode_session_token(token, secret, now);
  if (claims && !token.empty()) t_tokens.remember(token, *claims);
  return claims;
}

}  // namespace dravik::server::auth
