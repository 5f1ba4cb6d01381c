/*
 * Finds white space in UTF-8 text by decoding forward one code point at a time. Two scans give the
 * ends of the content, and the trimming functions slice between them. Splitting walks the text
 * through white_space_at, whose length result moves it on over ill-formed bytes too.
 */
#include "core/text/whitespace.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>

namespace dravik::core::text {
namespace {

const std::uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Offset of the first byte that does not belong to leading white space.
std::size_t leading_space_end(std::string_view text) {
  const auto* s = bytes_of(text);
  const std::size_t length = text.size();
  std::size_t i = 0;
  while (i < length) {
    // Decoding advances a copy, so that i still points at the start of the first character that is
    // not white space when the loop breaks.
    std::size_t next = i;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i = next;
  }
  return i;
}

// Offset just past the last code point (or ill-formed sequence) that is not white space.
// A forward scan keeps size_t offsets; ICU's backward macros take 32-bit offsets.
std::size_t trailing_space_start(std::string_view text) {
  const auto* s = bytes_of(text);
  const std::size_t length = text.size();
  std::size_t content_end = 0;
  std::size_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // Inner white space does not move content_end, but the next visible character does: "a b "
    // ends at 3.
    if (c < 0 || !u_isUWhiteSpace(c)) content_end = i;
  }
  return content_end;
}

}  // namespace

std::string trim_start(std::string_view utf8) {
  return std::string(utf8.substr(leading_space_end(utf8)));
}

std::string trim_end(std::string_view utf8) {
  return std::string(utf8.substr(0, trailing_space_start(utf8)));
}

std::string_view trim_view(std::string_view utf8) {
  const std::size_t begin = leading_space_end(utf8);
  // For text that is all white space the end scan gives 0, and 0 - begin would wrap around to a
  // huge length, so this case returns first.
  if (begin == utf8.size()) return {};
  return utf8.substr(begin, trailing_space_start(utf8) - begin);
}

std::string trim(std::string_view utf8) { return std::string(trim_view(utf8)); }

bool white_space_at(std::string_view utf8, std::size_t at, std::size_t& length) {
  // `at` must be below the size, since U8_NEXT reads the first byte without a check.
  std::size_t next = at;
  UChar32 c;
  U8_NEXT(bytes_of(utf8), next, utf8.size(), c);
  length = next - at;
  return c >= 0 && u_isUWhiteSpace(c);
}

std::vector<std::string_view> split_whitespace(std::string_view utf8) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    std::size_t length = 0;
    if (white_space_at(utf8, i, length)) {
      // Adjacent or leading white space leaves i equal to start, so no empty word is stored.
      if (i > start) words.push_back(utf8.substr(start, i - start));
      start = i + length;
    }
    i += length;
  }
  if (start < utf8.size()) words.push_back(utf8.substr(start));
  return words;
}

}  // namespace dravik::core::text
