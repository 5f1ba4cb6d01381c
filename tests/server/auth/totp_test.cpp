/*
 * Checks one-time codes from the bottom up: the code for a counter, base32, verification around
 * the current time, the key URI for authenticator apps, and fresh secrets. Codes and encodings are
 * compared with the values published in the RFCs, and the later tests build on hotp_code once
 * those vectors have pinned it.
 */
#include "server/auth/totp.hpp"

#include <gtest/gtest.h>

namespace dravik::server::auth {
namespace {

const std::vector<std::uint8_t> kRfcKey = [] {
  const std::string_view ascii = "12345678901234567890";
  return std::vector<std::uint8_t>(ascii.begin(), ascii.end());
}();
// kRfcKey in base32.
constexpr std::string_view kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(TotpTest, Rfc6238Sha1Vectors) {
  // The counter is the number of whole 30-second steps since the epoch, so time 59 gives step 1.
  // The last time does not fit in 32 bits.
  const std::pair<std::int64_t, std::string> vectors[] = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  for (const auto& [time, code] : vectors) {
    EXPECT_EQ(hotp_code(kRfcKey, static_cast<std::uint64_t>(time / 30), 8), code) << time;
  }
}

TEST(TotpTest, Rfc4226HotpVectors) {
  const std::string codes[] = {"755224", "287082", "359152", "969429", "338314",
                               "254676", "287922", "162583", "399871", "520489"};
  for (std::uint64_t counter = 0; counter < std::size(codes); ++counter) {
    // Without a digit count the code has six digits. Counter 1 gives 287082, the end of the
    // eight-digit 94287082 above.
    EXPECT_EQ(hotp_code(kRfcKey, counter), codes[counter]) << counter;
  }
}

TEST(TotpTest, Base32FollowsRfc4648WithoutPadding) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},          {"f", "MY"},         {"fo", "MZXQ"},          {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [plain, encoded] : vectors) {
    const std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(base32_encode(bytes), encoded);
    EXPECT_EQ(base32_decode(encoded), bytes) << encoded;
  }
  EXPECT_EQ(base32_encode(kRfcKey), kRfcSecret);
  // Decoding is strict: lower case, padding, the digit 1, a space and non-ASCII bytes are all
  // refused, not skipped.
  for (const std::string_view bad : {"mzxw6", "MZXW6===", "MZXW1", "MZ XW", "MZXW6\xc3\x84"}) {
    EXPECT_FALSE(base32_decode(bad)) << bad;
  }
}

TEST(TotpTest, AcceptsTheStepsAroundNowAndSaysWhichMatched) {
  const std::int64_t now = 1111111111;  // step 37037037
  const std::int64_t step = now / 30;
  // The result is the step that matched, not just a yes, so that the caller can mark this very
  // step as used.
  EXPECT_EQ(verify_totp(kRfcSecret, "admin", hotp_code(kRfcKey, step), now), step);
  EXPECT_EQ(verify_totp(kRfcSecret, "admin", hotp_code(kRfcKey, step - 1), now), step - 1);
  EXPECT_EQ(verify_totp(kRfcSecret, "admin", hotp_code(kRfcKey, step + 1), now), step + 1);
  // One step either way is the limit. The code is compared as given, so a space around a right
  // code makes it wrong.
  const std::pair<std::string, TotpFailure> refused[] = {
      {hotp_code(kRfcKey, step - 2), TotpFailure::WrongCode},
      {hotp_code(kRfcKey, step + 2), TotpFailure::WrongCode},
      {hotp_code(kRfcKey, step) + " ", TotpFailure::WrongCode},
      {" " + hotp_code(kRfcKey, step), TotpFailure::WrongCode},
      {"", TotpFailure::WrongCode},
  };
  for (const auto& [code, failure] : refused) {
    EXPECT_EQ(verify_totp(kRfcSecret, "admin", code, now), std::unexpected(failure)) << code;
  }
}

TEST(TotpTest, UnusableSecretsNamesAndClocksFail) {
  // The code is right for the time used, so each failure below comes from another argument.
  const std::string code = hotp_code(kRfcKey, 1111111111 / 30);
  EXPECT_EQ(verify_totp("gezdgnbvgy3tqojqgezdgnbvgy3tqojq", "admin", code, 1111111111),
            std::unexpected(TotpFailure::BadSecret));
  EXPECT_EQ(verify_totp(std::string(kRfcSecret) + "=", "admin", code, 1111111111),
            std::unexpected(TotpFailure::BadSecret));
  // Valid base32, but 24 characters of 5 bits are only 15 bytes, so this is Unusable and not
  // BadSecret.
  EXPECT_EQ(verify_totp("GEZDGNBVGY3TQOJQGEZDGNBV", "admin", code, 1111111111),  // 15 bytes
            std::unexpected(TotpFailure::Unusable));
  // A colon separates issuer and account in the key URI label, so a name holding one is refused
  // here as well.
  EXPECT_EQ(verify_totp(kRfcSecret, "ad:min", code, 1111111111), std::unexpected(TotpFailure::Unusable));
  EXPECT_EQ(verify_totp(kRfcSecret, "admin", code, -1), std::unexpected(TotpFailure::ClockBeforeEpoch));
}

TEST(TotpTest, KeyUriPercentEncodesTheLabel) {
  EXPECT_EQ(totp_key_uri(kRfcSecret, "admin"),
            "otpauth://totp/Dravik%20Server:admin?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=Dravik%20Server");
  // Encoding works on UTF-8 bytes: é becomes %C3%A9. The slash is encoded too, while ~ stays as it
  // is.
  EXPECT_EQ(totp_key_uri("S", "my admin/é~"),
            "otpauth://totp/Dravik%20Server:my%20admin%2F%C3%A9~?secret=S&issuer=Dravik%20Server");
  EXPECT_EQ(totp_key_uri("S", "a:b"),
            std::unexpected(std::string("Account Name can't contain a colon. \"a:b\" contains a colon")));
}

TEST(TotpTest, FreshSecretsAreThirtyTwoBase32Characters) {
  const auto first = generate_totp_secret();
  const auto second = generate_totp_secret();
  ASSERT_TRUE(first && second);
  // 20 bytes are 160 bits, exactly 32 characters of 5 bits, so nothing is left to pad.
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(first->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(base32_decode(*first)->size(), 20u);
}

}  // namespace
}  // namespace dravik::server::auth
