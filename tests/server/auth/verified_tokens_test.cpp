/*
 * Decodes session tokens through the remembering path and expects the answers a full check would
 * give. Both tests encode known claims with a fixed secret, then decode repeatedly, passing the
 * current time as an argument. A remembered token must therefore still depend on the secret, the
 * exact text and the time.
 */
#include "server/auth/verified_tokens.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace dravik::server::auth {
namespace {

std::vector<std::uint8_t> secret_of(std::uint8_t seed) { return std::vector<std::uint8_t>(32, seed); }

constexpr std::int64_t kIssuedAt = 1'700'000'000;
const Claims kVerifiedClaims{"admin", "1b4e28ba-2fa1-4d2b-883f-0016d3cca427", kIssuedAt, kIssuedAt + 43200};

TEST(RememberedTokenTest, AnswersAsTheFullCheckDoesEveryTime) {
  const auto secret = secret_of(1);
  const std::string token = encode_session_token(kVerifiedClaims, secret);
  // Twice each: the second answer comes from what the first remembered.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(decode_session_token_remembered(token, secret, kIssuedAt), kVerifiedClaims);
    EXPECT_EQ(decode_session_token_remembered(token, secret, kVerifiedClaims.exp + kTokenLeewaySeconds), kVerifiedClaims);
    // The last accepted second is exp plus the leeway, so one second more is refused even though
    // the same token was accepted just before.
    EXPECT_FALSE(decode_session_token_remembered(token, secret, kVerifiedClaims.exp + kTokenLeewaySeconds + 1))
        << "expiry is judged at each call";
    EXPECT_FALSE(decode_session_token_remembered(token, secret_of(2), kIssuedAt)) << "another secret never accepts it";
    EXPECT_FALSE(decode_session_token_remembered(token + "x", secret, kIssuedAt));
    EXPECT_FALSE(decode_session_token_remembered(token.substr(0, token.size() - 1), secret, kIssuedAt));
  }
}

TEST(RememberedTokenTest, ManyTokensStayCorrectPastWhatIsRemembered) {
  const auto secret = secret_of(3);
  std::vector<std::pair<std::string, Claims>> issued;
  for (int i = 0; i < 40; ++i) {
    Claims claims{"user" + std::to_string(i), "jti-" + std::to_string(i), kIssuedAt, kIssuedAt + 100 + i};
    issued.emplace_back(encode_session_token(claims, secret), claims);
  }
  // The first pass meets the 40 tokens once; the second asks again, when earlier entries may have
  // been displaced, and must still return each token's own claims.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [token, claims] : issued) EXPECT_EQ(decode_session_token_remembered(token, secret, kIssuedAt), claims);
  }
}

}  // namespace
}  // namespace dravik::server::auth
