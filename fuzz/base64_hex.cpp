// Base64 and hex: strict decoders accept exactly what the encoders make, so
// decoded text encodes back to itself; the lenient decoder never crashes;
// any bytes survive encoding.

#include <algorithm>
#include <array>
#include <cctype>

#include "core/text/base64.hpp"
#include "core/text/hex.hpp"
#include "fuzz/fuzz_check.hpp"

namespace text = dravik::core::text;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = dravik::fuzz::as_text(data, size);
  const std::span<const std::uint8_t> bytes(data, size);
  // Each decoder is paired with the encoder of the same alphabet and padding, because text that is
  // strict in one of the four forms can be refused in another.
  for (const auto alphabet : {text::Base64Alphabet::standard, text::Base64Alphabet::url_safe}) {
    for (const auto padding : {text::Base64Padding::padded, text::Base64Padding::unpadded}) {
      // The input serves twice: here as candidate text, where a refusal is a fine outcome, and
      // below as raw bytes to encode.
      if (auto decoded = text::base64_decode(input, alphabet, padding)) {
        // Equality rules out a decoder that ignores leftover bits: "QR==" would give the byte
        // 0x41, which encodes as "QQ==", so strict decoding has to refuse it.
        check(text::base64_encode(*decoded, alphabet, padding) == input, "strict base64 text encodes back to itself");
      }
      auto round = text::base64_decode(text::base64_encode(bytes, alphabet, padding), alphabet, padding);
      check(round.has_value() && std::ranges::equal(*round, bytes), "bytes survive base64");
    }
    (void)text::base64_decode_lenient(input, alphabet);
  }
  if (auto decoded = text::hex_decode(input)) {
    // Hex digits may come in either case but are written in lower case, so "0A" must come back as
    // "0a".
    std::string lower(input);
    // The unsigned char parameter keeps bytes above 127 from reaching std::tolower as negative
    // values, which it does not allow.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    check(text::hex_encode(*decoded) == lower, "hex text encodes back to itself");
  }
  auto round = text::hex_decode(text::hex_encode(bytes));
  check(round.has_value() && std::ranges::equal(*round, bytes), "bytes survive hex");
  return 0;
}
