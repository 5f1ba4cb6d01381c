/*
 * Turns byte offsets into the parsed text into line and column places, and steps over the four
 * whitespace bytes JSON allows.
 */
#include "core/json/source.hpp"

#include <algorithm>

namespace dravik::core::json {

bool is_json_whitespace(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

Position Source::position_of(std::size_t index) const {
  const std::string_view consumed = std::string_view(text_).substr(0, index);
  const std::size_t last_newline = consumed.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const auto newlines = std::count(consumed.begin(), consumed.end(), '\n');
  return Position{static_cast<std::size_t>(newlines) + 1, consumed.size() - line_start};
}

std::size_t Source::skip_whitespace(std::size_t index) const {
  while (index < text_.size() && is_json_whitespace(text_[index])) ++index;
  return index;
}

}  // namespace dravik::core::json
