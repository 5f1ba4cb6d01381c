#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "server/auth/session_token.hpp"

namespace dravik::server::auth {

// decode_session_token, remembering on each thread the last few tokens that
// passed with this secret: a client sends the same token with every request,
// and the signature and claims of a given token under a given secret never
// change. Only the expiry depends on `now`, so it is checked on every call.
// Refused tokens are not remembered.
std::optional<Claims> decode_session_token_remembered(std::string_view token, std::span<const std::uint8_t> secret,
                                                      std::int64_t now);

}  // namespace dravik::server::auth
