#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::server::auth {

// Time-based one-time passwords (RFC 6238): HMAC-SHA-1, 6 digits, 30-second
// steps from the Unix epoch, one step of tolerance either side.
inline constexpr std::string_view kTotpIssuer = "Dravik Server";
inline constexpr std::int64_t kTotpStepSeconds = 30;
inline constexpr unsigned kTotpDigits = 6;
inline constexpr std::size_t kTotpSecretBytes = 20;     // 32 base32 characters
inline constexpr std::size_t kTotpMinSecretBytes = 16;

// RFC 4648 base32, upper-case alphabet, no padding.
std::string base32_encode(std::span<const std::uint8_t> bytes);
// Only "A"-"Z" and "2"-"7"; left-over bits are dropped. Nothing for any other
// character (lower case and "=" included).
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text);

// A fresh secret: 20 random bytes as 32 base32 characters. Error: the random
// source's sentence.
std::expected<std::string, std::string> generate_totp_secret();

// The HOTP code (RFC 4226) of `key` for `counter`, zero-padded to `digits`.
std::string hotp_code(std::span<const std::uint8_t> key, std::uint64_t counter, unsigned digits = kTotpDigits);

enum class TotpFailure {
  BadSecret,        // the stored secret is not base32
  Unusable,         // secret shorter than 16 bytes, or an account name with ':'
  ClockBeforeEpoch,
  WrongCode,
};

// Checks `code` (compared as text, in constant time, never trimmed) against
// the steps T-1, T and T+1 of `unix_seconds`; gives the step that matched,
// for UserStore::accept_totp_step.
std::expected<std::int64_t, TotpFailure> verify_totp(std::string_view secret_base32, std::string_view account_name,
                                                     std::string_view code, std::int64_t unix_seconds);

// "otpauth://totp/Dravik%20Server:{account}?secret={secret}&issuer=Dravik%20Server"
// with the account name percent-encoded. Error for a name holding ':':
// "Account Name can't contain a colon. \"{name}\" contains a colon".
std::expected<std::string, std::string> totp_key_uri(std::string_view secret_base32, std::string_view account_name);

}  // namespace dravik::server::auth
