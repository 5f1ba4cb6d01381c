/*
 * Picks version-like tokens out of free text and file names. Both searches rest on
 * looks_like_version, a loose test that wants a dot and a digit before it, and differ in which
 * match they prefer. Most helpers pass views into the caller's text, and the results are copied
 * into strings on return.
 */
#include "core/metadata/version_guess.hpp"

#include <algorithm>
#include <vector>

#include "core/text/case.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::core::metadata {
namespace {

constexpr std::string_view kKeyword = "version";
constexpr std::string_view kWordPunctuation = "\"'(),;[]";
constexpr std::string_view kNameSeparators = " +-_";

bool is_version_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool is_prefix_letter(char c) { return c == 'r' || c == 'R' || c == 'v' || c == 'V'; }

// Trims the ends only: "(1.20)" becomes "1.20", while a foreign character between two accepted
// ones stays.
std::string_view strip_non_version(std::string_view token) {
  while (!token.empty() && !is_version_char(token.front())) token.remove_prefix(1);
  while (!token.empty() && !is_version_char(token.back())) token.remove_suffix(1);
  return token;
}

std::string_view strip_punctuation(std::string_view word) {
  while (!word.empty() && kWordPunctuation.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
  while (!word.empty() && kWordPunctuation.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  return word;
}

std::optional<std::string> after_keyword(std::string_view text) {
  // ASCII lowering keeps every byte in place, so the offset found in the lowered copy also holds
  // in `text`. Only the first "version" is looked at.
  const auto found = text::ascii_lower(text).find(kKeyword);
  if (found == std::string::npos) return std::nullopt;
  std::size_t i = found + kKeyword.size();
  while (i < text.size()) {
    std::size_t length = 1;
    const char c = text[i];
    if (c == ' ' || c == '-' || c == ':' || c == '=' || text::white_space_at(text, i, length)) {
      i += length;
      continue;
    }
    break;
  }
  std::size_t end = i;
  while (end < text.size()) {
    std::size_t length = 1;
    if (text::white_space_at(text, end, length)) break;
    end += length;
  }
  std::string_view token = strip_non_version(text.substr(i, end - i));
  if (!looks_like_version(token)) return std::nullopt;
  // "Version: v1.4-beta" gives "1.4-beta". A leading r stays, and the word searches in
  // version_from_text keep a v as well.
  if (token.starts_with('v') || token.starts_with('V')) token.remove_prefix(1);
  return std::string(token);
}

}  // namespace

bool looks_like_version(std::string_view token) {
  token = strip_non_version(token);
  if (token.empty()) return false;
  if (is_prefix_letter(token.front())) token.remove_prefix(1);
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view first = token.substr(0, dot);
  // The digit may stand anywhere before the first dot: "mc1.20" passes, "beta.2" does not, and
  // "120" has already failed for want of a dot.
  return std::ranges::any_of(first, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> version_from_text(std::string_view text) {
  if (auto found = after_keyword(text)) return found;
  std::vector<std::string_view> words;
  for (const std::string_view word : text::split_whitespace(text)) words.push_back(strip_punctuation(word));
  // Two passes, so that a prefixed word wins over a bare number before it: "for 1.20, v3.1" gives
  // "v3.1".
  for (const std::string_view word : words) {
    if (!word.empty() && is_prefix_letter(word.front()) && looks_like_version(word)) return std::string(word);
  }
  for (const std::string_view word : words) {
    if (looks_like_version(word)) return std::string(word);
  }
  return std::nullopt;
}

std::optional<std::string> version_from_file_name(std::string_view name) {
  // Left in place, the ending would supply the dot the test looks for, and "Pack-1.20-r3.zip"
  // would give "r3.zip" instead of "1.20".
  if (name.ends_with(".zip") || name.ends_with(".ZIP")) name.remove_suffix(4);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // The index runs one past the last character so that the final piece, which no separator
  // follows, is stored too.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || kNameSeparators.find(name[i]) != std::string_view::npos) {
      pieces.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  // Searched from the end: "Look-1.20-v2.4" gives "v2.4", not "1.20".
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
    const std::string trimmed = text::trim(*piece);
    if (!trimmed.empty() && looks_like_version(trimmed)) return trimmed;
  }
  return std::nullopt;
}

}  // namespace dravik::core::metadata
