#include "server/web/controllers/auth/totp_code_check.hpp"

namespace dravik::server::web::controllers::auth {

namespace {

// verify_totp checks the label rule on the name it is given; an empty name
// has no ':' and leaves the code check alone.
constexpr std::string_view kNoLabel = "";

}  // namespace

std::expected<std::int64_t, server::auth::TotpFailure> check_totp_code(std::string_view secret_base32, std::string_view code,
                                                               std::int64_t unix_seconds) {
  return server::auth::verify_totp(secret_base32, kNoLabel, code, unix_seconds);
}

}  // namespace dravik::server::web::controllers::auth
