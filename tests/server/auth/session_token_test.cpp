/*
 * Checks how session tokens are encoded, decoded and issued, as compact JWTs signed with
 * HMAC-SHA256. A fixed token pins the exact output, while signed_token signs whatever header and
 * payload a test gives it, so that a refusal can be traced to the content and not to a bad
 * signature. The last two tests go through issue_session_token, which takes its secret from
 * JwtUtil and registers the new token in a SessionStore.
 */
#include "server/auth/session_token.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

#include "core/text/base64.hpp"
#include "server/auth/jwt_secret.hpp"
#include "server/auth/session_store.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::server::auth {
namespace {

using core::text::Base64Alphabet;
using core::text::Base64Padding;

// Thirty-two bytes counting up from 0, easy to rebuild in another tool.
const std::vector<std::uint8_t> kSecret = [] {
  std::vector<std::uint8_t> bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}();
constexpr std::int64_t kIat = 1'700'000'000;
// The lifetime is 43200 seconds, which is twelve hours.
const Claims kClaims{"admin", "1b4e28ba-2fa1-4d2b-883f-0016d3cca427", kIat, kIat + 43200};
// Made with Python's hmac and base64 modules from kClaims and kSecret.
constexpr std::string_view kGoldenToken =
    "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9."
    "eyJzdWIiOiJhZG1pbiIsImp0aSI6IjFiNGUyOGJhLTJmYTEtNGQyYi04ODNmLTAwMTZkM2NjYTQyNyIsImlhdCI6MTcwMDAwMDAwMCwiZXhwIjoxNzAwMDQzMjAwfQ."
    "TGHOd87hOUuYSfdTMPxwkipvw699Qpu-j9n15iP2aow";

// The compact form needs the URL alphabet and no '=' padding.
std::string b64url(std::string_view text) {
  return core::text::base64_encode(text, Base64Alphabet::url_safe, Base64Padding::unpadded);
}

// A token with any header and payload, correctly signed with HMAC-SHA256.
std::string signed_token(std::string_view header, std::string_view payload) {
  // The signature covers the encoded text including the dot, not the raw JSON.
  const std::string input = b64url(header) + "." + b64url(payload);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest, &length);
  // Only the first length bytes of the buffer hold the digest, 32 for SHA-256; the buffer is sized
  // for the largest one.
  return input + "." +
         core::text::base64_encode(std::span<const std::uint8_t>(digest, length), Base64Alphabet::url_safe,
                                   Base64Padding::unpadded);
}

constexpr std::string_view kHs256 = R"({"typ":"JWT","alg":"HS256"})";

TEST(SessionTokenTest, EncodesTheExactCompactForm) {
  // Comparing the whole text also fixes the order and spacing of the JSON members, since another
  // layout would change the signature.
  EXPECT_EQ(encode_session_token(kClaims, kSecret), kGoldenToken);
  EXPECT_EQ(decode_session_token(kGoldenToken, kSecret, kIat), kClaims);
}

TEST(SessionTokenTest, ExpiryAllowsSixtySecondsOfLeeway) {
  const std::int64_t exp = kClaims.exp;
  // The last accepted second is exp + 60.
  const std::pair<std::int64_t, bool> cases[] = {
      {kIat, true}, {exp, true}, {exp + 59, true}, {exp + 60, true}, {exp + 61, false}, {exp + 86400, false},
  };
  for (const auto& [now, accepted] : cases) {
    EXPECT_EQ(decode_session_token(kGoldenToken, kSecret, now).has_value(), accepted) << now - exp;
  }
  // An expiry of -1 still lies ahead of the -100 passed as the time, so comparing the two alone
  // would let this token through.
  const auto negative = signed_token(kHs256, R"({"sub":"a","jti":"j","iat":0,"exp":-1})");
  EXPECT_FALSE(decode_session_token(negative, kSecret, -100));
}

TEST(SessionTokenTest, RefusesEverythingButAWellFormedHs256Token) {
  const std::string payload = R"({"sub":"admin","jti":"j","iat":1700000000,"exp":1700043200})";
  const std::string good = signed_token(kHs256, payload);
  // The unchanged token has to pass first, or the refusals below would prove nothing.
  ASSERT_TRUE(decode_session_token(good, kSecret, kIat));

  std::string tampered = good;
  // Picks a letter that differs from the present one, so the text is sure to change.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  // As long as the real secret, so only its bytes can make the difference.
  const std::vector<std::uint8_t> other_secret(32, 7);
  // The first entry is signed the way its own header asks, so accepting it would mean the token
  // picks the algorithm. Numbers must be written as plain integers: 1700043200.0 and 17e8 are
  // refused although their values are whole. 9223372036854775808 is one more than a signed 64-bit
  // integer can hold. A repeated member is refused instead of letting one of the two win.
  const std::pair<const char*, std::string> refused[] = {
      {"HS512 header, signed for it",
       "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzUxMiJ9.eyJzdWIiOiJhZG1pbiIsImp0aSI6ImoiLCJpYXQiOjE3MDAwMDAwMDAsImV4cCI6MTcwMDA0MzIwMH0."
       "0UoOWzPgpePx62Pcp9UmdWc8-eXdtKKi1eGzARjYmx7KxBH5LcLHukwc-NPIstPFcf62TB9_C6c7kpDAV_5zZg"},
      {"HS512 header, signed HS256", signed_token(R"({"alg":"HS512"})", payload)},
      {"no alg", signed_token(R"({"typ":"JWT"})", payload)},
      {"alg none", signed_token(R"({"alg":"none"})", payload)},
      {"tampered signature", tampered},
      {"one dot", good.substr(0, good.rfind('.'))},
      {"padded base64", signed_token(kHs256, payload) + "="},
      {"aud string", signed_token(kHs256, R"({"sub":"a","jti":"j","iat":1700000000,"exp":1700043200,"aud":"x"})")},
      {"aud list", signed_token(kHs256, R"({"sub":"a","jti":"j","iat":1700000000,"exp":1700043200,"aud":["x"]})")},
      {"no jti", signed_token(kHs256, R"({"sub":"a","iat":1700000000,"exp":1700043200})")},
      {"no iat", signed_token(kHs256, R"({"sub":"a","jti":"j","exp":1700043200})")},
      {"fractional exp", signed_token(kHs256, R"({"sub":"a","jti":"j","iat":1700000000,"exp":1700043200.0})")},
      {"exponent iat", signed_token(kHs256, R"({"sub":"a","jti":"j","iat":17e8,"exp":1700043200})")},
      {"numeric sub", signed_token(kHs256, R"({"sub":5,"jti":"j","iat":1700000000,"exp":1700043200})")},
      {"repeated member", signed_token(kHs256, R"({"sub":"a","sub":"b","jti":"j","iat":1700000000,"exp":1700043200})")},
      {"exp beyond i64", signed_token(kHs256, R"({"sub":"a","jti":"j","iat":1,"exp":9223372036854775808})")},
      {"not JSON", signed_token(kHs256, "sub=a")},
  };
  for (const auto& [what, token] : refused) EXPECT_FALSE(decode_session_token(token, kSecret, kIat)) << what;
  EXPECT_FALSE(decode_session_token(good, other_secret, kIat));
}

TEST(SessionTokenTest, AcceptsWhatItDoesNotCheck) {
  // The nbf here lies far after the time of the check and is still accepted, so no caller may rely
  // on it. Of the header, a differing typ and an extra kid do no harm as long as alg is right.
  const std::pair<const char*, std::string> accepted[] = {
      {"future nbf", signed_token(kHs256, R"({"sub":"a","jti":"j","iat":1700000000,"exp":1700043200,"nbf":1800000000})")},
      {"other header members", signed_token(R"({"alg":"HS256","typ":"other","kid":"k"})",
                                            R"({"sub":"a","jti":"j","iat":1700000000,"exp":1700043200})")},
      {"unknown claim", signed_token(kHs256, R"({"iss":"x","sub":"a","jti":"j","iat":1700000000,"exp":1700043200})")},
  };
  for (const auto& [what, token] : accepted) EXPECT_TRUE(decode_session_token(token, kSecret, kIat)) << what;

  // Quotes, a backslash and non-ASCII letters must come back unchanged through the JSON escaping.
  const Claims odd{"a \"quoted\" \\ näme ✓", "j", kIat, kIat + 10};
  EXPECT_EQ(decode_session_token(encode_session_token(odd, kSecret), kSecret, kIat), odd);
}

TEST(SessionTokenDeathTest, IssuingWithoutASecretStopsTheProcess) {
  // In this style the child process starts the test program afresh and runs only this test, so a
  // secret set by another test cannot be present.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SessionStore sessions;
  // The expected text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(issue_session_token(sessions, "admin"), "JwtUtil::initialize\\(Path\\) must be called before issuing tokens");
}

TEST(SessionTokenTest, IssuingRegistersEachTokenUnderItsOwnId) {
  tests::TempDir temp;
  // Has to come before the first token is issued; JwtUtil::secret() below reads the same secret.
  ASSERT_TRUE(JwtUtil::initialize(temp.path()));
  auto clock = std::make_shared<ManualClock>(kIat);
  SessionStore sessions(clock);
  Claims first, second;
  const std::string a = issue_session_token(sessions, "admin", first);
  const std::string b = issue_session_token(sessions, "admin", second);
  EXPECT_NE(first.jti, second.jti);
  // The length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(first.jti.size(), 36u);
  EXPECT_EQ(first.iat, kIat);
  EXPECT_EQ(first.exp, kIat + 43200);
  EXPECT_EQ(decode_session_token(a, JwtUtil::secret(), kIat), first);
  // The record takes its expiry from the token and starts out not revoked.
  EXPECT_EQ(sessions.find_session(first.jti), (SessionRecord{"admin", kIat + 43200, false}));
  EXPECT_EQ(sessions.find_session(second.jti), (SessionRecord{"admin", kIat + 43200, false}));
  EXPECT_EQ(sessions.session_count(), 2u);
}

}  // namespace
}  // namespace dravik::server::auth
