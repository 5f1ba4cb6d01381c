/*
 * Moves an account between three states kept in the user store: no secret, a secret with
 * two-factor off, and two-factor on. Setup leads to the second state, enable to the third, and
 * disable back to the first. Enable is the one step that asks for a code; it hands the store both
 * the secret and the matching step, so what gets switched on is exactly what the code proved.
 */
#include "server/web/controllers/auth/two_factor_flow.hpp"

#include "server/audit/audit_actions.hpp"
#include "server/web/controllers/auth/account_flow.hpp"
#include "server/web/controllers/auth/totp_code_check.hpp"

namespace dravik::server::web::controllers::auth {

using namespace dravik::server::web::routing;

namespace {

// A secret that cannot be used is a server-side failure and answers 500. A wrong code and a clock
// before the epoch share the 401, so the caller sees one message for both.
ApiError code_refusal(server::auth::TotpFailure failure) {
  switch (failure) {
    case server::auth::TotpFailure::BadSecret:
      return ApiError::internal(std::string(kInvalidSecretFormatMessage));
    case server::auth::TotpFailure::Unusable:
      return ApiError::internal(std::string(kTotpUnusableMessage));
    case server::auth::TotpFailure::ClockBeforeEpoch:
    case server::auth::TotpFailure::WrongCode:
      break;
  }
  return ApiError::unauthorized(std::string(kInvalidConfirmationCodeMessage));
}

}  // namespace

AuthOutcome set_up_two_factor(const AuthRoutesContext& context, const server::auth::CurrentUser& caller) {
  auto secret = server::auth::generate_totp_secret();
  if (!secret) return std::unexpected(ApiError::internal(std::move(secret.error())));
  // Built before anything is stored, so a user name the URI refuses leaves the account's
  // two-factor state as it was.
  auto uri = server::auth::totp_key_uri(*secret, caller.username);
  if (!uri) return std::unexpected(ApiError::internal(std::move(uri.error())));
  if (auto stored = context.users->set_totp_state(caller.username, *secret, false); !stored) {
    return std::unexpected(ApiError::internal(std::move(stored.error())));
  }
  return json_reply({{"qrUrl", *uri}, {"secret", *secret}});
}

AuthOutcome enable_two_factor(const AuthRoutesContext& context, const server::auth::CurrentUser& caller,
                              const TotpEnableRequest& request) {
  const auto profile = context.users->find_user(caller.username);
  if (!profile) return std::unexpected(ApiError::not_found(std::string(kUserNotFoundMessage)));
  if (!profile->totp_secret) return std::unexpected(ApiError::bad_request(std::string(kTotpNotInitializedMessage)));
  // The secret read here is the one stored: a setup in between is overwritten.
  const std::string& secret = *profile->totp_secret;
  const auto step = check_totp_code(secret, request.code, context.clock->unix_seconds());
  if (!step) return std::unexpected(code_refusal(step.error()));
  // The code's step is used up in the same save that turns sign-in codes on.
  const auto enabled = context.users->enable_totp(caller.username, secret, *step);
  // Two layers of result: an outer error means the change could not be made and answers 500, while
  // an inner false means the step was not accepted, for instance because it was used before, and
  // reads like a wrong code.
  if (!enabled) return std::unexpected(ApiError::internal(enabled.error()));
  if (!*enabled) return std::unexpected(code_refusal(server::auth::TotpFailure::WrongCode));
  audit::append_audit_entry(*context.audit, caller.username, audit::kTwoFactorEnabled, kAuditTwoFactorEnabled);
  return json_reply({{"ok", true}, {"totpEnabled", true}});
}

AuthOutcome disable_two_factor(const AuthRoutesContext& context, const server::auth::CurrentUser& caller) {
  // The nullopt drops the secret along with the flag, so switching two-factor on again needs a new
  // setup: enable refuses an account without a secret.
  if (auto stored = context.users->set_totp_state(caller.username, std::nullopt, false); !stored) {
    return std::unexpected(ApiError::internal(std::move(stored.error())));
  }
  audit::append_audit_entry(*context.audit, caller.username, audit::kTwoFactorDisabled, kAuditTwoFactorDisabled);
  return json_reply({{"ok", true}, {"totpEnabled", false}});
}

}  // namespace dravik::server::web::controllers::auth
