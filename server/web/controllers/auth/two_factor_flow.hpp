#pragma once

#include <string_view>

#include "server/auth/token_check.hpp"
#include "server/web/controllers/auth/auth_requests.hpp"
#include "server/web/controllers/auth/auth_routes_context.hpp"

namespace dravik::server::web::controllers::auth {

inline constexpr std::string_view kTotpNotInitializedMessage = "2FA not initialized. Run setup first.";
inline constexpr std::string_view kInvalidSecretFormatMessage = "Invalid secret format";
inline constexpr std::string_view kTotpUnusableMessage = "Failed to build TOTP";
inline constexpr std::string_view kInvalidConfirmationCodeMessage = "Invalid confirmation code";
inline constexpr std::string_view kAuditTwoFactorEnabled = "Two-factor authentication activated";
inline constexpr std::string_view kAuditTwoFactorDisabled = "Two-factor authentication disabled";

// Every step writes users.json but needs no bcrypt: run them on the general
// workers. Each acts on the caller's own account only.

// POST /api/auth/2fa/setup: a fresh secret, stored with two-factor off until
// enable; answers {"qrUrl","secret"}.
AuthOutcome set_up_two_factor(const AuthRoutesContext& context, const server::auth::CurrentUser& caller);

// POST /api/auth/2fa/enable: switches two-factor on once a code of the stored
// secret, not used before, proves the authenticator holds it.
AuthOutcome enable_two_factor(const AuthRoutesContext& context, const server::auth::CurrentUser& caller,
                              const TotpEnableRequest& request);

// POST /api/auth/2fa/disable: switches two-factor off and forgets the secret.
AuthOutcome disable_two_factor(const AuthRoutesContext& context, const server::auth::CurrentUser& caller);

}  // namespace dravik::server::web::controllers::auth
