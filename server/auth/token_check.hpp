#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace dravik::server::auth {

class SessionStore;
class UserStore;

// The authenticated caller of a request or a console connection.
struct CurrentUser {
  std::string username;  // the token's sub, naming an existing account
  std::string jti;       // the session id, not blank
  std::int64_t exp = 0;  // Unix seconds

  friend bool operator==(const CurrentUser&, const CurrentUser&) = default;
};

enum class TokenRefusal {
  Invalid,      // unreadable, badly signed, expired, or a blank jti
  Revoked,      // the session or all sessions of its user were ended
  AccountGone,  // no account has the token's name
};

// "Invalid or expired session.", "Session has been revoked.", "Account no longer exists."
std::string_view refusal_message(TokenRefusal refusal);

// The one check of a session token for the request guard and the console:
// decode (JwtUtil::secret(), the session store's clock), revocation, then
// account lookup. Takes the session store's lock and then the user store's,
// never both at once. Before JwtUtil::initialize every token is refused.
std::expected<CurrentUser, TokenRefusal> check_session_token(std::string_view token, const SessionStore& sessions,
                                                             const UserStore& users);
// The same with an explicit secret and time.
std::expected<CurrentUser, TokenRefusal> check_session_token(std::string_view token, const SessionStore& sessions,
                                                             const UserStore& users,
                                                             std::span<const std::uint8_t> secret, std::int64_t now);

}  // namespace dravik::server::auth
