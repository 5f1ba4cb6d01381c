#pragma once

#include <string_view>

#include "server/auth/token_check.hpp"
#include "server/web/controllers/auth/auth_requests.hpp"
#include "server/web/controllers/auth/auth_routes_context.hpp"

namespace dravik::server::web::controllers::auth {

inline constexpr std::string_view kOtherAccountProfileMessage = "Cannot modify profile data for another user account.";
inline constexpr std::string_view kCurrentPasswordRequiredMessage = "Current password is required";
inline constexpr std::string_view kInvalidCredentialsMessage = "Invalid credentials";
inline constexpr std::string_view kAuditProfileUpdatedFormat = "Target profile updated: {}";

// POST /api/auth/profile after its body was read: the caller's own name,
// password and icon, proven with the current password. The password check
// draws on the login limiter like a login. With a new password every session
// of the account ends and the caller gets a fresh token and cookie; after a
// rename the old name's sessions end too. The answer names the account's
// user name after the change. Run it on the credential workers.
AuthOutcome update_profile(const AuthRoutesContext& context, const server::auth::CurrentUser& caller,
                           const ProfileUpdateRequest& request, std::string_view client_address);

}  // namespace dravik::server::web::controllers::auth
