// TOTP: base32 decoding of stored secrets, the code check and the key
// address. Input: secret line, account line, code line.

#include "fuzz/fuzz_check.hpp"
#include "server/auth/totp.hpp"

namespace auth = dravik::server::auth;
using dravik::fuzz::check;
using dravik::fuzz::take_line;

// Checks base32 in both directions over the whole input, then cuts the same text into lines for
// verify_totp and totp_key_uri, whose results are dropped because only their running to the end
// matters.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto whole = dravik::fuzz::as_text(data, size);
  if (auto bytes = auth::base32_decode(whole)) {
    // Each character carries 5 bits: 8 characters give 5 bytes, and 7 give 35 / 8 = 4, the spare
    // bits being dropped.
    check(bytes->size() == whole.size() * 5 / 8, "every whole byte of the text is decoded");
    auto again = auth::base32_decode(auth::base32_encode(*bytes));
    check(again == bytes, "decoded bytes survive encoding");
  }
  const std::span<const std::uint8_t> raw(data, size);
  check(auth::base32_decode(auth::base32_encode(raw)) == std::vector<std::uint8_t>(raw.begin(), raw.end()),
        "any bytes survive encoding");

  std::string_view rest = whole;
  const auto secret = take_line(rest);
  const auto account = take_line(rest);
  const auto code = take_line(rest);
  (void)auth::verify_totp(secret, account, code, 1700000000);
  (void)auth::totp_key_uri(secret, account);
  return 0;
}
