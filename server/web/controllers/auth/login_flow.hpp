#pragma once

#include <string_view>

#include "server/web/controllers/auth/auth_requests.hpp"
#include "server/web/controllers/auth/auth_routes_context.hpp"

namespace dravik::server::web::controllers::auth {

inline constexpr std::string_view kInvalidLoginMessage = "Invalid username or password";
inline constexpr std::string_view kUserRecordNotFoundMessage = "User record not found";
inline constexpr std::string_view kInvalidTotpMessage = "Invalid TOTP two-factor code";
inline constexpr std::string_view kAuditInvalidCredentials = "Invalid credentials";
inline constexpr std::string_view kAuditInvalidTotp = "Invalid TOTP code";
inline constexpr std::string_view kAuditAuthenticated = "Authenticated successfully";

// POST /api/auth/login after its body was read: counts the attempt in the
// login limiter, checks the password (bcrypt) and, for an account with
// two-factor on, a TOTP code not used before; then issues a session. Answers
// {"token","username"} with the session cookie. Blocks: run it on the
// credential workers.
AuthOutcome log_in(const AuthRoutesContext& context, const LoginRequest& request, std::string_view client_address);

}  // namespace dravik::server::web::controllers::auth
