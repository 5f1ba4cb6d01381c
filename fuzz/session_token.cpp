// Session tokens: any text is checked without crashing, and claims made from
// the input survive encoding and decoding with the same secret, while a
// different secret refuses them.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>

#include "core/text/utf8.hpp"
#include "fuzz/fuzz_check.hpp"
#include "server/auth/session_token.hpp"

namespace auth = dravik::server::auth;
using dravik::fuzz::check;

namespace {

constexpr std::array<std::uint8_t, 32> kSecret = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::array<std::uint8_t, 32> kOtherSecret = {32};
constexpr std::int64_t kNow = 1700000000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = dravik::fuzz::as_text(data, size);
  (void)auth::decode_session_token(text, kSecret, kNow);

  FuzzedDataProvider input(data, size);
  auth::Claims claims;
  // JSON text carries UTF-8 only: other bytes come back as U+FFFD.
  claims.sub = dravik::core::text::from_utf8_lossy(input.ConsumeRandomLengthString(64));
  claims.jti = dravik::core::text::from_utf8_lossy(input.ConsumeRandomLengthString(64));
  claims.iat = input.ConsumeIntegral<std::int64_t>();
  claims.exp = input.ConsumeIntegralInRange<std::int64_t>(kNow - auth::kTokenLeewaySeconds, INT64_MAX);
  const std::string token = auth::encode_session_token(claims, kSecret);
  auto decoded = auth::decode_session_token(token, kSecret, kNow);
  check(decoded.has_value() && *decoded == claims, "a token made here decodes to its claims");
  check(!auth::decode_session_token(token, kOtherSecret, kNow), "another secret refuses the token");
  return 0;
}
