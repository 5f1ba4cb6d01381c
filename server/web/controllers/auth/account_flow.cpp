/*
 * Carries out the account requests of a caller who is already signed in: reading the own profile,
 * logging out and changing the password. Each flow works on the shared stores in the context and
 * returns either a JSON reply, with a cookie where one is due, or an ApiError, and leaves HTTP and
 * threading to its callers.
 */
#include "server/web/controllers/auth/account_flow.hpp"

#include <chrono>

#include "core/text/whitespace.hpp"
#include "server/audit/audit_actions.hpp"
#include "server/auth/session_token.hpp"
#include "server/web/guard/session_cookie.hpp"

namespace dravik::server::web::controllers::auth {

using namespace dravik::server::web::guard;
using namespace dravik::server::web::routing;

AuthOutcome describe_me(const AuthRoutesContext& context, const server::auth::CurrentUser& caller) {
  const auto profile = context.users->find_user(caller.username);
  // The account can be missing although the caller was accepted, for instance when it was removed
  // in between.
  if (!profile) return std::unexpected(ApiError::not_found(std::string(kUserNotFoundMessage)));
  return json_reply({{"icon", profile->icon},
                            {"totpEnabled", profile->totp_enabled},
                            {"username", profile->username}});
}

AuthOutcome log_out(const AuthRoutesContext& context, const server::auth::CurrentUser& caller, bool carried_session_cookie) {
  // Without a jti there is no session to name, so nothing is revoked, yet the logout is still
  // audited and answered.
  if (!caller.jti.empty()) context.sessions->revoke_session(caller.jti, caller.username, caller.exp);
  audit::append_audit_entry(*context.audit, caller.username, audit::kLogout, kAuditSessionTerminated);
  AuthReply reply = json_reply({{"ok", true}});
  if (carried_session_cookie) {
    const std::chrono::system_clock::time_point now{std::chrono::seconds(context.clock->unix_seconds())};
    reply.set_cookie = session_removal_cookie(now);
  }
  return reply;
}

AuthOutcome change_password(const AuthRoutesContext& context, const server::auth::CurrentUser& caller,
                            const ChangePasswordRequest& request, std::string_view client_address) {
  // Only the username is trimmed, so " ann " passes for the caller "ann"; the passwords are used
  // exactly as sent.
  if (core::text::trim(request.username) != caller.username) {
    return std::unexpected(ApiError::unauthorized(std::string(kOtherAccountPasswordMessage)));
  }
  if (request.current_password.empty() || request.new_password.empty()) {
    return std::unexpected(ApiError::bad_request(std::string(kAllFieldsRequiredMessage)));
  }
  const std::string key = server::auth::login_limit_key(caller.username, client_address);
  // Asked before the store is touched, so a limited caller costs no bcrypt work.
  if (auto allowed = context.login_limiter->check(key); !allowed) {
    return std::unexpected(too_many_login_attempts(allowed.error()));
  }
  const auto changed = context.users->update_user_profile(server::auth::ProfileChange{
      .current_username = caller.username,
      .current_password = request.current_password,
      .new_username = std::nullopt,
      .new_password = request.new_password,
      .icon = std::nullopt,
  });
  if (!changed) {
    // A wrong current password answers 401; other refusals answer 400 with the store's own
    // message.
    if (changed.error().reason == server::auth::ProfileRefused::Reason::CredentialsRejected) {
      return std::unexpected(ApiError::unauthorized(std::string(kInvalidCurrentPasswordMessage)));
    }
    return std::unexpected(ApiError::bad_request(changed.error().message));
  }

  context.login_limiter->reset(key);
  for (const std::string& name : changed->names_to_revoke()) context.sessions->revoke_user_sessions(name);
  audit::append_audit_entry(*context.audit, caller.username, audit::kPasswordChanged, kAuditPasswordChanged);
  // The new token must come after the revocations, or it would be ended together with the old
  // sessions.
  std::string token = server::auth::issue_session_token(*context.sessions, changed->username);
  return json_reply({{"ok", true}, {"token", token}}, session_cookie(token));
}

}  // namespace dravik::server::web::controllers::auth
