/*
 * Turns a session token into the account behind it, or into one of three refusals. The longer
 * overload does the work in a fixed order, decoding first, then revocation, then the account
 * lookup, so neither store is asked about a token that does not decode. The shorter overload
 * supplies the process-wide secret and the session store's clock.
 */
#include "server/auth/token_check.hpp"

#include "core/text/whitespace.hpp"
#include "server/auth/jwt_secret.hpp"
#include "server/auth/session_store.hpp"
#include "server/auth/session_token.hpp"
#include "server/auth/user_store.hpp"
#include "server/auth/verified_tokens.hpp"

namespace dravik::server::auth {

std::string_view refusal_message(TokenRefusal refusal) {
  switch (refusal) {
    case TokenRefusal::Invalid:
      return "Invalid or expired session.";
    case TokenRefusal::Revoked:
      return "Session has been revoked.";
    case TokenRefusal::AccountGone:
      return "Account no longer exists.";
  }
  // Reached only by a value that is none of the enumerators; the switch has no default, so a
  // compiler can warn when a new one is left out.
  return "Invalid or expired session.";
}

std::expected<CurrentUser, TokenRefusal> check_session_token(std::string_view token, const SessionStore& sessions,
                                                             const UserStore& users,
                                                             std::span<const std::uint8_t> secret, std::int64_t now) {
  auto claims = decode_session_token_remembered(token, secret, now);
  // A jti of blanks alone is refused even under a good signature, which keeps CurrentUser::jti
  // usable as a session id.
  if (!claims || core::text::trim(claims->jti).empty()) return std::unexpected(TokenRefusal::Invalid);
  // One lock after the other, never both: the session store's, then the user store's.
  if (sessions.is_token_revoked(*claims)) return std::unexpected(TokenRefusal::Revoked);
  if (!users.has_user(claims->sub)) return std::unexpected(TokenRefusal::AccountGone);
  return CurrentUser{std::move(claims->sub), std::move(claims->jti), claims->exp};
}

std::expected<CurrentUser, TokenRefusal> check_session_token(std::string_view token, const SessionStore& sessions,
                                                             const UserStore& users) {
  const auto secret = JwtUtil::secret();
  // Without a secret nothing can verify; issuing would stop the process, a
  // check simply refuses.
  if (secret.empty()) return std::unexpected(TokenRefusal::Invalid);
  return check_session_token(token, sessions, users, secret, sessions.clock().unix_seconds());
}

}  // namespace dravik::server::auth
