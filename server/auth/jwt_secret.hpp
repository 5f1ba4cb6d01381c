#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace dravik::server::auth {

inline constexpr std::size_t kMinJwtSecretSize = 32;

// Reads the token secret from <data_dir>/jwt-secret.key (Base64, read
// leniently) or creates that file with 32 fresh random bytes (mode 0600,
// never replacing anything already there). Errors:
// "jwt-secret.key is empty or invalid base64",
// "jwt-secret.key holds a secret shorter than 32 bytes", or the failed read or
// creation naming the path.
std::expected<std::vector<std::uint8_t>, std::string> load_or_create_jwt_secret(
    const std::filesystem::path& data_dir);

// The process-wide key that signs session tokens.
class JwtUtil {
 public:
  // Loads or creates the secret and sets it, unless a secret is already set:
  // a second initialisation keeps the first value. Called once by start-up.
  static std::expected<void, std::string> initialize(const std::filesystem::path& data_dir);

  // Empty until initialize has succeeded; afterwards the same bytes for the
  // life of the process, read without a lock.
  static std::span<const std::uint8_t> secret();
};

}  // namespace dravik::server::auth
