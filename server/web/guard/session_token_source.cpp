/*
 * Picks the session token from raw header text: a usable bearer token wins, otherwise the Cookie
 * values are searched in order. An Authorization value that bearer_token refuses does not end the
 * search. Tokens are returned as copies, so they don't depend on the header views.
 */
#include "server/web/guard/session_token_source.hpp"

#include <algorithm>

namespace dravik::server::web::guard {

namespace {

std::string_view trim_spaces(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Pairs are separated by ";"; a piece without "=" is no cookie.
std::optional<std::string> find_in_header(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto separator = header.find(';');
    const std::string_view pair = header.substr(0, separator);
    // The header moves past this piece before the piece is judged, so the continue below cannot
    // loop: "a=1; b=2" leaves " b=2".
    header = separator == std::string_view::npos ? std::string_view{} : header.substr(separator + 1);
    // Only the first "=" splits the pair, so "t=ab==" has the value "ab==".
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    if (trim_spaces(pair.substr(0, equals)) == name) {
      return std::string(trim_spaces(pair.substr(equals + 1)));
    }
  }
  return std::nullopt;
}

bool is_visible_ascii_or_tab(std::string_view value) {
  // Bytes above 127 fail whether char is signed (negative, below 32) or unsigned (above 126).
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

}  // namespace

std::optional<std::string> find_cookie(std::span<const std::string_view> cookie_headers, std::string_view name) {
  for (const std::string_view header : cookie_headers) {
    if (auto value = find_in_header(header, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> bearer_token(std::string_view authorization) {
  // The scheme match is case-sensitive: "bearer x" gives no token.
  if (!is_visible_ascii_or_tab(authorization) || !authorization.starts_with(kBearerScheme)) return std::nullopt;
  // Visible ASCII: tabs and spaces are its only blanks.
  const std::string_view token = trim_spaces(authorization.substr(kBearerScheme.size()));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::optional<std::string> find_session_token_in_headers(std::optional<std::string_view> authorization,
                                                         std::span<const std::string_view> cookie_headers,
                                                         std::string_view cookie_name) {
  if (authorization) {
    if (auto token = bearer_token(*authorization)) return token;
  }
  return find_cookie(cookie_headers, cookie_name);
}

}  // namespace dravik::server::web::guard
