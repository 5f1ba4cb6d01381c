/*
 * Parses route patterns and takes request targets apart for matching. Patterns and paths go
 * through the same split_path, which is what makes their segments comparable. The splitting
 * functions return views into the caller's text, which must outlive them, while parsed patterns
 * and decoded text own their strings. Nothing is decoded while splitting, so an encoded slash
 * stays inside its segment until percent_decode is applied.
 */
#include "server/web/routing/route_pattern.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace dravik::server::web::routing {

namespace {

// Gives -1 for a character that is no hex digit, which percent_decode tests before using the
// value.
int pattern_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string malformed_pattern(std::string_view pattern, std::string_view why) {
  return fmt::format("Route pattern '{}' {}", pattern, why);
}

}  // namespace

std::expected<std::vector<PatternSegment>, std::string> parse_route_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') return std::unexpected(malformed_pattern(pattern, "does not start with '/'"));
  std::vector<PatternSegment> segments;
  std::vector<std::string_view> names;
  const auto parts = split_path(pattern);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.empty() || (part.front() != ':' && part.front() != '*')) {
      // "/" splits into a single empty part and is kept as an empty literal, the root route. In
      // "/a/" or "/a//b" an empty part is an error.
      if (part.empty() && parts.size() > 1) return std::unexpected(malformed_pattern(pattern, "has an empty segment"));
      segments.push_back({PatternSegment::Kind::Literal, std::string(part)});
      continue;
    }
    const std::string_view name = part.substr(1);
    if (name.empty()) return std::unexpected(malformed_pattern(pattern, "has a parameter without a name"));
    if (std::ranges::find(names, name) != names.end()) {
      return std::unexpected(malformed_pattern(pattern, "names a parameter twice"));
    }
    names.push_back(name);
    const bool rest = part.front() == '*';
    if (rest && i + 1 != parts.size()) return std::unexpected(malformed_pattern(pattern, "has '*' before its last segment"));
    segments.push_back({rest ? PatternSegment::Kind::Rest : PatternSegment::Kind::Parameter, std::string(name)});
  }
  return segments;
}

// Drops one leading slash and gives at least one segment: "/a/b/" becomes "a", "b" and "", and an
// empty path becomes one empty segment.
std::vector<std::string_view> split_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string_view> segments;
  for (;;) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

TargetParts split_target(std::string_view target) {
  TargetParts parts;
  // The query is cut off first, so a "://" inside it cannot be taken for a scheme below.
  const auto question = target.find('?');
  if (question != std::string_view::npos) {
    parts.query = target.substr(question + 1);
    target = target.substr(0, question);
  }
  if (const auto scheme_end = target.find("://");
      scheme_end != std::string_view::npos && target.front() != '/') {
    const auto path_start = target.find('/', scheme_end + 3);
    target = path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
  }
  // Any other form, such as "*", leaves `path` at its default.
  if (!target.empty() && target.front() == '/') parts.path = target;
  return parts;
}

std::string percent_decode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present: "%41" gives 4 * 16 + 1 = 65, an "A", while "%4" and "%zz" are
    // copied unchanged. Output is not decoded again, so "%2541" becomes "%41".
    if (text[i] == '%' && i + 2 < text.size() && pattern_hex_digit(text[i + 1]) >= 0 && pattern_hex_digit(text[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(pattern_hex_digit(text[i + 1]) * 16 + pattern_hex_digit(text[i + 2])));
      i += 2;
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

}  // namespace dravik::server::web::routing
