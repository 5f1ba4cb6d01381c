#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "server/auth/session_store.hpp"

namespace dravik::server::auth {

struct RevokedSession {
  std::string jti;
  std::string username;
  std::int64_t expires_at = 0;

  friend auto operator<=>(const RevokedSession&, const RevokedSession&) = default;
};

struct UserCutoff {
  std::string username;
  SessionCutoff cutoff;

  friend auto operator<=>(const UserCutoff&, const UserCutoff&) = default;
};

// What of the session store outlives the process.
struct Revocations {
  std::vector<RevokedSession> sessions;
  std::vector<UserCutoff> cutoffs;

  friend bool operator==(const Revocations&, const Revocations&) = default;
};

// Compact JSON:
// {"sessions":[{"jti":..,"username":..,"expiresAt":..}],
//  "cutoffs":[{"username":..,"before":..,"kept":[..]}]}
// with sessions sorted by jti and cutoffs by name, ties on every field, so
// equal states give equal files (a hand-edited file may name one jti twice).
std::string revocations_text(Revocations revocations);

// Error: the JSON reader's description.
std::expected<Revocations, std::string> parse_revocations(std::string_view text);

}  // namespace dravik::server::auth
