#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dravik::server::auth {

class SessionStore;

inline constexpr std::int64_t kSessionLifetimeSeconds = 43200;
// A token stays readable this long after its exp; revocations are kept as
// long (Unix seconds).
inline constexpr std::int64_t kTokenLeewaySeconds = 60;

// The payload of a session token, written in this member order.
struct Claims {
  std::string sub;  // user name
  std::string jti;  // session id, a version 4 UUID
  std::int64_t iat = 0;
  std::int64_t exp = 0;

  friend bool operator==(const Claims&, const Claims&) = default;
};

// An HS256 JWT of `claims` signed with `secret`.
std::string encode_session_token(const Claims& claims, std::span<const std::uint8_t> secret);

// The claims of a token signed with `secret` whose header names HS256, whose
// claims are all present and well typed, that carries no audience, and whose
// exp is not negative and not more than kTokenLeewaySeconds before `now`.
// Nothing on any failure, without saying which.
std::optional<Claims> decode_session_token(std::string_view token, std::span<const std::uint8_t> secret,
                                           std::int64_t now);

// Issues a token for `username` with the process-wide secret
// (JwtUtil::secret()), iat from the store's clock, a fresh jti, and
// registers the session in `sessions`. Without an initialised secret the
// process stops: "JwtUtil::initialize(Path) must be called before issuing
// tokens".
std::string issue_session_token(SessionStore& sessions, std::string_view username);
// The same, also giving the claims it registered.
std::string issue_session_token(SessionStore& sessions, std::string_view username, Claims& issued);

// decode_session_token with the process-wide secret and the system clock;
// stops the process like issuing when the secret is not initialised.
std::optional<Claims> decode_session_token(std::string_view token);

}  // namespace dravik::server::auth
