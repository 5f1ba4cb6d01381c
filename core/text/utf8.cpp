/*
 * Checks, repairs and shortens UTF-8 text. The validity check and the lossy decoder share one
 * scheme: ICU's U8_NEXT moves the index past one sequence and gives a negative code point when
 * that sequence is ill-formed. The prefix cut decodes nothing and looks only at continuation
 * bytes.
 */
#include "core/text/utf8.hpp"

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>

namespace dravik::core::text {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

const std::uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = bytes_of(bytes);
  const std::size_t length = bytes.size();
  std::size_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
  const auto* s = bytes_of(bytes);
  const std::size_t length = bytes.size();
  std::string out;
  out.reserve(length);
  std::size_t i = 0;
  std::size_t run = 0;  // where the well-formed bytes not yet copied begin
  while (i < length) {
    const std::size_t start = i;
    UChar32 c;
    // ICU's U8_NEXT steps over exactly the maximal subpart of an ill-formed sequence.
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      // The well-formed run is copied in one piece when a bad sequence ends it; run then restarts
      // just past that sequence.
      out.append(bytes.substr(run, start - run));
      out += kReplacementCharacter;
      run = i;
    }
  }
  out.append(bytes.substr(run));
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[limit] is the first byte left out, so a continuation byte there means a split character,
  // and the cut moves back to its lead byte. With limit 2, the bytes 61 C3 A9 are cut at 1.
  std::size_t cut = limit;
  while (cut > 0 && U8_IS_TRAIL(static_cast<std::uint8_t>(text[cut]))) --cut;
  return text.substr(0, cut);
}

}  // namespace dravik::core::text
