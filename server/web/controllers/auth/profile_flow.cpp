/*
 * Changes the caller's own account in one store call, then brings the sessions in line with the
 * result. The refusals that need no bcrypt come first, so a wrong account name or an empty
 * password uses up no login attempt. What the store returns steers the rest: the names whose
 * sessions end, the name to report and whether a new token is due.
 */
#include "server/web/controllers/auth/profile_flow.hpp"

#include <fmt/format.h>

#include "core/text/whitespace.hpp"
#include "server/audit/audit_actions.hpp"
#include "server/auth/session_token.hpp"
#include "server/web/guard/session_cookie.hpp"

namespace dravik::server::web::controllers::auth {

using namespace dravik::server::web::guard;
using namespace dravik::server::web::routing;

AuthOutcome update_profile(const AuthRoutesContext& context, const server::auth::CurrentUser& caller,
                           const ProfileUpdateRequest& request, std::string_view client_address) {
  // Only the submitted name is trimmed. From here on the code works with caller.username, never
  // with the name from the body.
  if (core::text::trim(request.current_username) != caller.username) {
    return std::unexpected(ApiError::unauthorized(std::string(kOtherAccountProfileMessage)));
  }
  if (request.current_password.empty()) {
    return std::unexpected(ApiError::bad_request(std::string(kCurrentPasswordRequiredMessage)));
  }
  const std::string key = server::auth::login_limit_key(caller.username, client_address);
  if (auto allowed = context.login_limiter->check(key); !allowed) {
    return std::unexpected(too_many_login_attempts(allowed.error()));
  }
  const auto changed = context.users->update_user_profile(server::auth::ProfileChange{
      .current_username = caller.username,
      .current_password = request.current_password,
      .new_username = request.new_username,
      .new_password = request.new_password,
      .icon = request.icon,
  });
  if (!changed) {
    // Rejected credentials answer 401, every other refusal 400 with the store's own text. Both
    // return before the reset, so the attempt stays counted.
    if (changed.error().reason == server::auth::ProfileRefused::Reason::CredentialsRejected) {
      return std::unexpected(ApiError::unauthorized(std::string(kInvalidCredentialsMessage)));
    }
    return std::unexpected(ApiError::bad_request(changed.error().message));
  }

  context.login_limiter->reset(key);
  audit::append_audit_entry(*context.audit, caller.username, audit::kProfileUpdated,
                            fmt::format(kAuditProfileUpdatedFormat, changed->username));
  for (const std::string& name : changed->names_to_revoke()) context.sessions->revoke_user_sessions(name);
  // The account's name after the change: the page tells a rename by it.
  AuthReply reply = json_reply({{"ok", true}, {"username", changed->username}});
  // Must follow the revocations above, or the new token could be ended along with the old ones. It
  // is issued to the name after the change, so it also fits a rename made in the same request.
  if (changed->password_changed) {
    std::string token = server::auth::issue_session_token(*context.sessions, changed->username);
    reply.set_cookie = session_cookie(token);
    reply.body["token"] = std::move(token);
  }
  return reply;
}

}  // namespace dravik::server::web::controllers::auth
