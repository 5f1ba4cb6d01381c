#pragma once

#include <expected>
#include <memory>
#include <string>

#include "server/config/config_store.hpp"
#include "server/config/server_signing_key.hpp"

namespace dravik::server::config {

// The process's manifest signing key from server_signing.key (64 hex digits
// of the Ed25519 seed), created with mode 0600 on first use and cached in the
// store. An existing file is never replaced: a malformed one fails with
// "invalid signing key: Odd number of digits",
// "invalid signing key: Invalid character 'g' at position 2" or
// "server_signing.key must contain 32 bytes (64 hex chars)".
std::expected<std::shared_ptr<const ServerSigningKey>, std::string> load_signing_key(const ConfigStore& store);

}  // namespace dravik::server::config
