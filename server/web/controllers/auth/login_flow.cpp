/*
 * Runs one login from limiter to token and stops at the first step that refuses. The limiter is
 * asked before the password check, so a blocked key costs no bcrypt work. The second factor comes
 * after the password, so its message is reached only with the right password. One limiter key,
 * built from user name and client address, serves both the check at the start and the reset once
 * every proof has passed.
 */
#include "server/web/controllers/auth/login_flow.hpp"

#include "core/log/logging.hpp"
#include "server/audit/audit_actions.hpp"
#include "server/auth/session_token.hpp"
#include "server/web/controllers/auth/totp_code_check.hpp"
#include "server/web/guard/session_cookie.hpp"

namespace dravik::server::web::controllers::auth {

using namespace dravik::server::web::guard;
using namespace dravik::server::web::routing;

namespace {

// Password right: the account's second factor must pass too. A code is
// accepted once per account, so a code seen on the wire cannot be replayed.
bool second_factor_passes(const AuthRoutesContext& context, const server::auth::UserProfile& profile,
                          const LoginRequest& request) {
  if (!profile.totp_enabled) return true;
  // Refuses rather than falling back to the password alone: without a secret there is nothing to
  // check a code against.
  if (!profile.totp_secret) {
    core::log::logger("dravik_server::auth")
        ->warn("Two-factor authentication is on for user {} but no secret is stored; login refused",
               profile.username);
    return false;
  }
  const auto step = check_totp_code(*profile.totp_secret, request.totp_code.value_or(""),
                                    context.clock->unix_seconds());
  // The check finds the step a code belongs to and the store then claims it; a wrong code never
  // reaches the store.
  return step && context.users->accept_totp_step(profile.username, *step);
}

}  // namespace

AuthOutcome log_in(const AuthRoutesContext& context, const LoginRequest& request, std::string_view client_address) {
  const std::string key = server::auth::login_limit_key(request.username, client_address);
  if (auto allowed = context.login_limiter->check(key); !allowed) {
    return std::unexpected(too_many_login_attempts(allowed.error()));
  }
  if (!context.users->verify_credentials(request.username, request.password)) {
    audit::append_audit_entry(*context.audit, request.username, audit::kLoginFailed, kAuditInvalidCredentials);
    return std::unexpected(ApiError::unauthorized(std::string(kInvalidLoginMessage)));
  }
  const auto profile = context.users->find_user(request.username);
  if (!profile) return std::unexpected(ApiError::unauthorized(std::string(kUserRecordNotFoundMessage)));
  if (!second_factor_passes(context, *profile, request)) {
    audit::append_audit_entry(*context.audit, request.username, audit::kLoginFailed, kAuditInvalidTotp);
    return std::unexpected(ApiError::unauthorized(std::string(kInvalidTotpMessage)));
  }

  // Not before this point: a right password with a wrong code leaves the attempt counted, so
  // guesses at the code draw on the same limit.
  context.login_limiter->reset(key);
  std::string token = server::auth::issue_session_token(*context.sessions, request.username);
  audit::append_audit_entry(*context.audit, request.username, audit::kLoginSuccess, kAuditAuthenticated);
  return json_reply({{"token", token}, {"username", request.username}}, session_cookie(token));
}

}  // namespace dravik::server::web::controllers::auth
