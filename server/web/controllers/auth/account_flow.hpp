#pragma once

#include <string_view>

#include "server/auth/token_check.hpp"
#include "server/web/controllers/auth/auth_requests.hpp"
#include "server/web/controllers/auth/auth_routes_context.hpp"

namespace dravik::server::web::controllers::auth {

inline constexpr std::string_view kUserNotFoundMessage = "User not found";
inline constexpr std::string_view kOtherAccountPasswordMessage = "Cannot change credentials for another user account.";
inline constexpr std::string_view kAllFieldsRequiredMessage = "All fields are required";
inline constexpr std::string_view kInvalidCurrentPasswordMessage = "Invalid current password";
inline constexpr std::string_view kAuditSessionTerminated = "Session terminated";
inline constexpr std::string_view kAuditPasswordChanged =
    "Password successfully changed; all existing sessions revoked";

// GET /api/auth/me: {"icon","totpEnabled","username"}, never a hash or a
// secret. Takes only the user store's lock.
AuthOutcome describe_me(const AuthRoutesContext& context, const server::auth::CurrentUser& caller);

// POST /api/auth/logout: ends the caller's own session only; the removal
// cookie is sent only when the request carried the session cookie. Writes
// files but needs no bcrypt: run it on the general workers.
AuthOutcome log_out(const AuthRoutesContext& context, const server::auth::CurrentUser& caller, bool carried_session_cookie);

// POST /api/auth/change-password after its body was read: shares the login
// limiter's allowance, then changes the password (bcrypt), ends every session
// of the account and hands out a fresh token with its cookie. Run it on the
// credential workers.
AuthOutcome change_password(const AuthRoutesContext& context, const server::auth::CurrentUser& caller,
                            const ChangePasswordRequest& request, std::string_view client_address);

}  // namespace dravik::server::web::controllers::auth
