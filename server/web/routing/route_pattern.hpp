#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::server::web::routing {

// One segment of a route pattern: "name" must match literally, ":name"
// captures one non-empty segment, "*name" (last only) the non-empty rest.
struct PatternSegment {
  enum class Kind { Literal, Parameter, Rest };
  Kind kind;
  std::string text;  // the literal, or the parameter's name

  friend bool operator==(const PatternSegment&, const PatternSegment&) = default;
};

// Splits "/a/:b/*c" into its segments; "/" is one empty literal segment.
// The error names the fault (for start-up, which stops on it).
std::expected<std::vector<PatternSegment>, std::string> parse_route_pattern(std::string_view pattern);

// The segments of a request path as sent (still percent-encoded): "/a/b/"
// gives "a", "b", "". Views into `path`.
std::vector<std::string_view> split_path(std::string_view path);

// The path and the query of a request target. An absolute-form target
// ("http://host/p?q") gives its path; a target without any path gives none.
struct TargetParts {
  std::optional<std::string_view> path;
  std::string_view query;  // without the "?"
};
TargetParts split_target(std::string_view target);

// Replaces each %XX (two hex digits) by its byte; any other "%" stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace dravik::server::web::routing
