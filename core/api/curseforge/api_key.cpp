/*
 * Cleans a key in successive passes, each working on what the previous one left.
 */
#include "core/api/curseforge/api_key.hpp"

#include "core/text/whitespace.hpp"

namespace dravik::core::api::curseforge {
namespace {

std::string_view strip_surrounding(std::string_view text, char quote) {
  while (!text.empty() && text.front() == quote) text.remove_prefix(1);
  while (!text.empty() && text.back() == quote) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string normalize_api_key(std::string_view key) {
  const std::string trimmed = text::trim(key);
  // The order matters: '"k"' loses only its single quotes and keeps the double ones, while "'k'"
  // becomes k.
  return std::string(strip_surrounding(strip_surrounding(trimmed, '"'), '\''));
}

}  // namespace dravik::core::api::curseforge
