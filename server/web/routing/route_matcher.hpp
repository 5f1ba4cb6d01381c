#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/web/routing/route_pattern.hpp"

namespace dravik::server::web::routing {

// Finds the pattern that a request path matches, and its raw captures.
//
// Matching goes segment by segment, trying a literal first, then a
// parameter, then a rest capture; when a branch cannot match the whole path
// the next one is tried (backtracking). So the literal wins wherever it can
// lead to a full match: "/api/mods/search" is the search route even for a
// method only "/api/mods/:filename" serves, while
// "/api/instances/import/files/upload" falls back to
// "/api/instances/:id/files/upload" with id "import", since no pattern
// under the literal "import" has that shape.
class RouteMatcher {
 public:
  RouteMatcher();
  ~RouteMatcher();
  RouteMatcher(RouteMatcher&&) noexcept;
  RouteMatcher& operator=(RouteMatcher&&) noexcept;

  // Adds a pattern and returns its index; the same pattern gives the index
  // it had before. Two patterns of one shape with different parameter names
  // are refused: a path has one set of names.
  std::expected<std::size_t, std::string> add(std::string_view pattern);

  struct Match {
    std::size_t index;
    // Pattern names with the path's raw (still encoded) text.
    std::vector<std::pair<std::string, std::string_view>> captures;
  };
  // `path` is the request's path as sent, beginning with "/".
  std::optional<Match> match(std::string_view path) const;

  const std::vector<PatternSegment>& pattern(std::size_t index) const { return patterns_[index]; }

 private:
  struct Node;
  std::optional<std::size_t> find(const Node& node, const std::vector<std::string_view>& segments,
                                  std::size_t at) const;

  std::unique_ptr<Node> root_;
  std::vector<std::vector<PatternSegment>> patterns_;
};

}  // namespace dravik::server::web::routing
