/*
 * Makes and checks time-based codes over a secret kept as base32 text. verify_totp decodes that
 * text to bytes, turns the time into a step number and compares the given code with hotp_code for
 * the neighbouring steps. Nothing is remembered here, so refusing a second use of a code is left
 * to whoever receives the matched step. totp_key_uri puts the same secret text into a URI.
 */
#include "server/auth/totp.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "core/util/constant_time.hpp"
#include "core/util/random.hpp"

namespace dravik::server::auth {
namespace {

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kUnreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
constexpr std::string_view kColonInName = "Account Name can't contain a colon. \"{}\" contains a colon";
// The index is the number of digits. 10^10 does not fit in 32 bits, so the last entry is 0, a
// divisor hotp_code does not reach because it caps the width at 9.
constexpr std::array<std::uint32_t, 11> kPowersOfTen = {1,      10,      100,      1000,      10000,     100000,
                                                        1000000, 10000000, 100000000, 1000000000, 0};

std::optional<std::uint8_t> base32_value(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint8_t>(c - 'A');
  if (c >= '2' && c <= '7') return static_cast<std::uint8_t>(c - '2' + 26);
  return std::nullopt;
}

std::string percent_encode(std::string_view text) {
  std::string encoded;
  for (const char c : text) {
    if (kUnreserved.find(c) != std::string_view::npos) {
      encoded += c;
    } else {
      // The cast keeps a byte such as 0xC3 at two hex digits where char is signed; a space becomes
      // %20.
      encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return encoded;
}

}  // namespace

std::string base32_encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const std::uint8_t byte : bytes) {
    // Bits already written stay in the buffer; they shift out at the top and the mask below
    // ignores them.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      text += kBase32Alphabet[(buffer >> bits) & 0x1F];
    }
  }
  // Fills the last group with zero bits on the right. The single byte 0xFF first gives 31, "7";
  // the three bits left, 111, become 11100, which is 28, so the text is "74".
  if (bits > 0) text += kBase32Alphabet[(buffer << (5 - bits)) & 0x1F];
  return text;
}

std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const auto value = base32_value(c);
    if (!value) return std::nullopt;
    buffer = (buffer << 5) | *value;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      // The cast drops older bits still in the buffer. "74" gives 31 * 32 + 28 = 1020, and 1020 >>
      // 2 is 0xFF again.
      bytes.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  return bytes;
}

std::expected<std::string, std::string> generate_totp_secret() {
  auto bytes = core::util::random_bytes(kTotpSecretBytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return base32_encode(*bytes);
}

std::string hotp_code(std::span<const std::uint8_t> key, std::uint64_t counter, unsigned digits) {
  std::array<std::uint8_t, 8> message{};
  // HOTP hashes the counter as eight bytes, most significant first, so the loop fills from the
  // end.
  for (int i = 7; i >= 0; --i, counter >>= 8) message[static_cast<std::size_t>(i)] = counter & 0xFF;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  static constexpr std::uint8_t kEmpty = 0;
  // An empty span may have a null data pointer, so a real address is passed along with length
  // zero.
  HMAC(EVP_sha1(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), message.data(),
       message.size(), digest, &length);
  // Dynamic truncation (RFC 4226, 5.3).
  const unsigned offset = digest[length - 1] & 0x0F;
  // A SHA-1 digest has 20 bytes and offset is at most 15, so offset + 3 stays inside it. Clearing
  // the top bit leaves a 31-bit value.
  const std::uint32_t binary = (static_cast<std::uint32_t>(digest[offset] & 0x7F) << 24) |
                               (static_cast<std::uint32_t>(digest[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(digest[offset + 2]) << 8) | digest[offset + 3];
  const unsigned width = std::min<unsigned>(digits, 9);
  // With six digits, 1200000042 leaves 42 and is written "000042".
  return fmt::format("{:0{}}", binary % kPowersOfTen[width], width);
}

std::expected<std::int64_t, TotpFailure> verify_totp(std::string_view secret_base32, std::string_view account_name,
                                                     std::string_view code, std::int64_t unix_seconds) {
  const auto secret = base32_decode(secret_base32);
  if (!secret) return std::unexpected(TotpFailure::BadSecret);
  if (secret->size() < kTotpMinSecretBytes || account_name.find(':') != std::string_view::npos) {
    return std::unexpected(TotpFailure::Unusable);
  }
  if (unix_seconds < 0) return std::unexpected(TotpFailure::ClockBeforeEpoch);
  // At 65 seconds current is 2, so steps 1, 2 and 3 are tried, which cover seconds 30 to 119.
  const std::int64_t current = unix_seconds / kTotpStepSeconds;
  std::optional<std::int64_t> matched;
  // Every candidate is computed and compared, matched or not: no early exit to time.
  for (std::int64_t step = current - 1; step <= current + 1; ++step) {
    // In the first 30 seconds after the epoch the earlier step is -1, which the cast would turn
    // into a huge counter.
    if (step < 0) continue;
    const bool equal = core::util::constant_time_equal(hotp_code(*secret, static_cast<std::uint64_t>(step)), code);
    if (equal && !matched) matched = step;
  }
  if (!matched) return std::unexpected(TotpFailure::WrongCode);
  return *matched;
}

std::expected<std::string, std::string> totp_key_uri(std::string_view secret_base32, std::string_view account_name) {
  if (account_name.find(':') != std::string_view::npos) {
    return std::unexpected(fmt::format(fmt::runtime(kColonInName), account_name));
  }
  return fmt::format("otpauth://totp/{}:{}?secret={}&issuer={}", percent_encode(kTotpIssuer),
                     percent_encode(account_name), secret_base32, percent_encode(kTotpIssuer));
}

}  // namespace dravik::server::auth
