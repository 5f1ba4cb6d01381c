/*
 * Builds and checks session tokens of three base64url parts: header, claims and an HMAC-SHA256
 * over the first two. Issuing fills the claims from the store's clock, encodes them, then decodes
 * the result and registers it with the session store. Decoding checks algorithm, signature, claims
 * and expiry in that order and answers a failed check with nullopt, without saying which. It does
 * not ask the store about revocation; that is a separate test on the returned claims,
 * SessionStore::is_token_revoked. The overloads without a key argument take it from JwtUtil, which
 * must be initialized first.
 */
#include "server/auth/session_token.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

#include "core/json/strict_reader.hpp"
#include "core/json/writer.hpp"
#include "core/log/logging.hpp"
#include "core/text/base64.hpp"
#include "core/util/constant_time.hpp"
#include "core/util/uuid.hpp"
#include "server/auth/jwt_secret.hpp"
#include "server/auth/session_store.hpp"

namespace dravik::server::auth {
namespace {

namespace json = core::json;
using core::text::Base64Alphabet;
using core::text::Base64Padding;

constexpr std::string_view kHeader = R"({"typ":"JWT","alg":"HS256"})";
constexpr std::string_view kAlgorithm = "HS256";
constexpr const char* kNoSecret = "JwtUtil::initialize(Path) must be called before issuing tokens";
constexpr const char* kSignFailure = "failed to sign JWT";

[[noreturn]] void stop_process(const char* message) {
  core::log::logger("dravik_server::auth::jwt")->critical("{}", message);
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

// Stops the process rather than let a token be signed or checked with an empty key.
std::span<const std::uint8_t> required_secret() {
  const auto secret = JwtUtil::secret();
  if (secret.empty()) stop_process(kNoSecret);
  return secret;
}

std::string base64url(std::span<const std::uint8_t> bytes) {
  return core::text::base64_encode(bytes, Base64Alphabet::url_safe, Base64Padding::unpadded);
}
std::string base64url(std::string_view text) {
  return core::text::base64_encode(text, Base64Alphabet::url_safe, Base64Padding::unpadded);
}

std::optional<std::string> from_base64url(std::string_view text) {
  auto bytes = core::text::base64_decode(text, Base64Alphabet::url_safe, Base64Padding::unpadded);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::string signature_of(std::string_view signing_input, std::span<const std::uint8_t> secret) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // HMAC accepts an empty key only through a non-null pointer.
  static constexpr std::uint8_t kEmpty = 0;
  if (HMAC(EVP_sha256(), secret.empty() ? &kEmpty : secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), digest,
           &length) == nullptr) {
    stop_process(kSignFailure);
  }
  // Only the first length bytes of the buffer are filled: SHA-256 gives 32, which become 43
  // characters without padding.
  return base64url(std::span<const std::uint8_t>(digest, length));
}

json::Result<std::string> read_algorithm(const json::Node& node) {
  std::string algorithm;
  json::ObjectReader reader{"Header", node};
  reader.required("alg", algorithm);
  return reader.finish(algorithm);
}

// An audience, when given as JSON that names one, is refused: none is expected.
bool names_audience(const json::Node& node) {
  if (node.get<std::string>() != nullptr) return true;
  if (node.type() != json::Node::Type::Array) return false;
  for (const json::Node& item : node.items()) {
    if (item.get<std::string>() == nullptr) return false;
  }
  // An empty array also ends here and counts as naming an audience, while a number or an array
  // holding a non-string does not.
  return true;
}

struct ReadClaims {
  Claims claims;
  bool audience = false;
};

json::Result<ReadClaims> read_claims(const json::Node& node) {
  ReadClaims read;
  json::ObjectReader reader{"Claims", node};
  reader.required("sub", read.claims.sub);
  reader.required("jti", read.claims.jti);
  reader.required("iat", read.claims.iat);
  reader.required("exp", read.claims.exp);
  reader.custom(
      "aud",
      [&read](const json::Node& value) -> json::Status {
        read.audience = names_audience(value);
        return {};
      },
      json::Presence::Defaulted);
  return reader.finish(read);
}

std::string claims_json(const Claims& claims) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["sub"] = claims.sub;
  payload["jti"] = claims.jti;
  payload["iat"] = claims.iat;
  payload["exp"] = claims.exp;
  return json::to_compact(payload);
}

}  // namespace

std::string encode_session_token(const Claims& claims, std::span<const std::uint8_t> secret) {
  // The signature covers the encoded text, not the JSON, so a check can use the token's own
  // characters without rebuilding them.
  std::string signing_input = base64url(kHeader) + "." + base64url(claims_json(claims));
  const std::string signature = signature_of(signing_input, secret);
  return signing_input + "." + signature;
}

std::optional<Claims> decode_session_token(std::string_view token, std::span<const std::uint8_t> secret,
                                           std::int64_t now) {
  // Splitting from the right leaves any extra dots in the header part: a.b.c.d gives header a.b,
  // payload c and signature d.
  const auto last_dot = token.rfind('.');
  if (last_dot == std::string_view::npos) return std::nullopt;
  const std::string_view signing_input = token.substr(0, last_dot);
  const auto middle_dot = signing_input.rfind('.');
  if (middle_dot == std::string_view::npos) return std::nullopt;

  const auto header = from_base64url(signing_input.substr(0, middle_dot));
  if (!header) return std::nullopt;
  const auto algorithm = json::read_text(*header, read_algorithm);
  // The signature is computed as HMAC-SHA256 whatever the header says; this test only turns away
  // tokens that name another algorithm.
  if (!algorithm || *algorithm != kAlgorithm) return std::nullopt;

  // Compared in encoded form and before the payload is decoded, so claims are parsed only from
  // text signed with this key.
  if (!core::util::constant_time_equal(signature_of(signing_input, secret), token.substr(last_dot + 1))) {
    return std::nullopt;
  }

  const auto payload = from_base64url(signing_input.substr(middle_dot + 1));
  if (!payload) return std::nullopt;
  auto read = json::read_text(*payload, read_claims);
  if (!read || read->audience) return std::nullopt;
  // An exp of exactly now - kTokenLeewaySeconds still passes, the same edge as still_readable in
  // session_store.cpp. The two must agree: if tokens stayed readable for longer than that, one
  // whose revocation had been purged would be accepted again.
  if (read->claims.exp < 0 || read->claims.exp < now - kTokenLeewaySeconds) return std::nullopt;
  return std::move(read->claims);
}

std::string issue_session_token(SessionStore& sessions, std::string_view username, Claims& issued) {
  const auto secret = required_secret();
  // The store sets its cutoffs from this same clock, so issue times and cuts can be compared.
  const std::int64_t now = sessions.clock().unix_seconds();
  issued = Claims{std::string(username), core::util::uuid_v4(), now, now + kSessionLifetimeSeconds};
  std::string token = encode_session_token(issued, secret);
  // Registered as read back, so the record holds exactly what a check will see.
  if (const auto read_back = decode_session_token(token, secret, now); read_back && !read_back->jti.empty()) {
    sessions.register_session(read_back->jti, username, read_back->iat, read_back->exp);
  }
  return token;
}

std::string issue_session_token(SessionStore& sessions, std::string_view username) {
  Claims issued;
  return issue_session_token(sessions, username, issued);
}

// Time comes from the system clock here, not from a store's clock as in issuing.
std::optional<Claims> decode_session_token(std::string_view token) {
  return decode_session_token(token, required_secret(), system_clock()->unix_seconds());
}

}  // namespace dravik::server::auth
