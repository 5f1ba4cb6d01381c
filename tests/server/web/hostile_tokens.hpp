#pragma once

// Session tokens an attacker could present: expired ones, ones signed with
// a key of their own, and ones whose header was edited to name another
// algorithm (or none). Every one must be refused as an invalid session.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/base64.hpp"
#include "core/util/uuid.hpp"
#include "server/auth/session_token.hpp"

namespace dravik::tests {

inline constexpr std::string_view kInvalidSession = "Invalid or expired session.";
inline constexpr std::string_view kRevokedSession = "Session has been revoked.";

inline std::string token_part(std::string_view text) {
  return core::text::base64_encode(text, core::text::Base64Alphabet::url_safe, core::text::Base64Padding::unpadded);
}

inline std::string token_part(std::span<const std::uint8_t> bytes) {
  return core::text::base64_encode(bytes, core::text::Base64Alphabet::url_safe, core::text::Base64Padding::unpadded);
}

// "<header>.<payload>" signed with `key` under `digest` (HMAC).
inline std::string hmac_signed(std::string_view header, std::string_view payload, std::span<const std::uint8_t> key,
                               const EVP_MD* digest = EVP_sha256()) {
  const std::string input = token_part(header) + "." + token_part(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(digest, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &length);
  return input + "." + token_part(std::span<const std::uint8_t>(mac, length));
}

inline std::string claims_json(std::string_view sub, std::int64_t iat, std::int64_t exp) {
  return "{\"sub\":\"" + std::string(sub) + "\",\"jti\":\"" + core::util::uuid_v4() + "\",\"iat\":" +
         std::to_string(iat) + ",\"exp\":" + std::to_string(exp) + "}";
}

struct HostileToken {
  std::string what;
  std::string token;
};

// Tokens for `user` that no request may pass with; `secret` is the panel's
// own key and `now` its Unix time.
inline std::vector<HostileToken> hostile_tokens(std::string_view user, std::span<const std::uint8_t> secret,
                                                std::int64_t now) {
  constexpr std::string_view kHs256 = R"({"typ":"JWT","alg":"HS256"})";
  std::vector<std::uint8_t> foreign(32);
  RAND_bytes(foreign.data(), static_cast<int>(foreign.size()));
  const std::string fresh = claims_json(user, now, now + server::auth::kSessionLifetimeSeconds);
  const std::string genuine = hmac_signed(kHs256, fresh, secret);
  const std::string genuine_signature = genuine.substr(genuine.rfind('.') + 1);
  const std::string payload_part = token_part(fresh);
  // The signature text in the standard alphabet with padding: the same
  // bytes, written another way.
  std::string padded_signature = genuine_signature + "=";
  for (char& c : padded_signature) c = c == '-' ? '+' : c == '_' ? '/' : c;

  return {
      {"expired a minute past the leeway",
       hmac_signed(kHs256, claims_json(user, now - 43200 - 121, now - 121), secret)},
      {"expired long ago", hmac_signed(kHs256, claims_json(user, 1'000'000'000, 1'000'043'200), secret)},
      {"signed with a foreign key", hmac_signed(kHs256, fresh, foreign)},
      {"foreign key naming its own key in the header",
       hmac_signed(R"({"typ":"JWT","alg":"HS256","kid":"../../../dev/null","jwk":{"kty":"oct","k":")" +
                       token_part(std::span<const std::uint8_t>(foreign)) + "\"}}",
                   fresh, foreign)},
      {"alg none, no signature", token_part(R"({"typ":"JWT","alg":"none"})") + "." + payload_part + "."},
      {"alg None, no signature", token_part(R"({"typ":"JWT","alg":"None"})") + "." + payload_part + "."},
      {"alg none keeping a genuine signature",
       token_part(R"({"typ":"JWT","alg":"none"})") + "." + payload_part + "." + genuine_signature},
      {"no alg at all", hmac_signed(R"({"typ":"JWT"})", fresh, secret)},
      {"RS256 header, HMAC signature with the panel key", hmac_signed(R"({"typ":"JWT","alg":"RS256"})", fresh, secret)},
      {"HS512 header, correctly signed for it", hmac_signed(R"({"typ":"JWT","alg":"HS512"})", fresh, secret, EVP_sha512())},
      {"lower-case hs256", hmac_signed(R"({"typ":"JWT","alg":"hs256"})", fresh, secret)},
      {"header edited after signing",
       token_part(R"({"typ":"JWT","alg":"HS256","x":1})") + "." + payload_part + "." + genuine_signature},
      {"expiry pushed out after signing",
       token_part(kHs256) + "." + token_part(claims_json(user, now, now + 10 * 43200)) + "." + genuine_signature},
      {"signature stripped", token_part(kHs256) + "." + payload_part + "."},
      {"signature in the padded standard alphabet", token_part(kHs256) + "." + payload_part + "." + padded_signature},
      {"two dots short", payload_part},
      {"an extra part", genuine + ".x"},
  };
}

// A genuine token of `user` already past its leeway: the plain expired case.
inline std::string expired_token(std::string_view user, std::span<const std::uint8_t> secret, std::int64_t now) {
  return hmac_signed(R"({"typ":"JWT","alg":"HS256"})", claims_json(user, now - 43200 - 121, now - 121), secret);
}

// A fresh token of `user` signed with a key that is not the panel's.
inline std::string foreign_key_token(std::string_view user, std::int64_t now) {
  std::vector<std::uint8_t> foreign(32);
  RAND_bytes(foreign.data(), static_cast<int>(foreign.size()));
  return hmac_signed(R"({"typ":"JWT","alg":"HS256"})", claims_json(user, now, now + 600), foreign);
}

// A fresh token of `user` that names no algorithm and carries no signature.
inline std::string unsigned_token(std::string_view user, std::int64_t now) {
  return token_part(R"({"typ":"JWT","alg":"none"})") + "." + token_part(claims_json(user, now, now + 600)) + ".";
}

}  // namespace dravik::tests
