#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "server/auth/totp.hpp"

namespace dravik::server::web::controllers::auth {

// Checks a submitted code at login and at enable; gives the matching step
// for UserStore::accept_totp_step. The account name takes no part in a code,
// so the key URI's rule against ':' in the name is not applied here (only
// setup, which writes the URI, refuses such a name).
std::expected<std::int64_t, server::auth::TotpFailure> check_totp_code(std::string_view secret_base32, std::string_view code,
                                                               std::int64_t unix_seconds);

}  // namespace dravik::server::web::controllers::auth
