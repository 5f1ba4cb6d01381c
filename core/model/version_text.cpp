/*
 * Accepts a version text only when it is non-empty, within the length limit and made of listed
 * ASCII characters, which exclude slashes, blanks and percent signs.
 */
#include "core/model/version_text.hpp"

#include <algorithm>

namespace dravik::core::model {
namespace {

bool is_version_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == '+';
}

}  // namespace

bool is_version_text(std::string_view text) {
  return !text.empty() && text.size() <= kMaxVersionLength && std::ranges::all_of(text, is_version_char);
}

}  // namespace dravik::core::model
