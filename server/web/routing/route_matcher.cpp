/*
 * Keeps route patterns in a tree with one level per path segment and looks request paths up in it.
 * Adding a pattern walks or creates nodes and stores the pattern's index in the slot where it
 * ends. Matching walks the tree to find an index, then reads the pattern stored under that index
 * to name the captures. Both sides split their text with split_path, so their segments line up by
 * position.
 */
#include "server/web/routing/route_matcher.hpp"

#include <fmt/format.h>

namespace dravik::server::web::routing {

// A parameter child carries no name: "/a/:x/b" and "/a/:y/c" share the node below "a", and each
// keeps its own names in patterns_.
struct RouteMatcher::Node {
  // std::less<> lets find look up a string_view without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> parameter;
  std::optional<std::size_t> rest;  // a "*name" ending here
  std::optional<std::size_t> end;   // a pattern ending here
};

// The special members are defined here, where Node is complete, as unique_ptr needs that to
// destroy it. A moved-from matcher has no root and must be assigned again before use.
RouteMatcher::RouteMatcher() : root_(std::make_unique<Node>()) {}
RouteMatcher::~RouteMatcher() = default;
RouteMatcher::RouteMatcher(RouteMatcher&&) noexcept = default;
RouteMatcher& RouteMatcher::operator=(RouteMatcher&&) noexcept = default;

std::expected<std::size_t, std::string> RouteMatcher::add(std::string_view pattern) {
  auto segments = parse_route_pattern(pattern);
  if (!segments) return std::unexpected(segments.error());
  Node* node = root_.get();
  // Follows the walk and ends at the field that holds this pattern's index: `end` of the last
  // node, or `rest` of the node before a "*name".
  std::optional<std::size_t>* slot = &node->end;
  for (const auto& segment : *segments) {
    switch (segment.kind) {
      case PatternSegment::Kind::Literal: {
        auto& child = node->literals[segment.text];
        if (!child) child = std::make_unique<Node>();
        node = child.get();
        slot = &node->end;
        break;
      }
      case PatternSegment::Kind::Parameter:
        if (!node->parameter) node->parameter = std::make_unique<Node>();
        node = node->parameter.get();
        slot = &node->end;
        break;
      case PatternSegment::Kind::Rest:
        slot = &node->rest;
        break;
    }
  }
  if (!*slot) {
    *slot = patterns_.size();
    patterns_.push_back(std::move(*segments));
  } else if (patterns_[**slot] != *segments) {
    return std::unexpected(fmt::format("Route pattern '{}' names its parameters unlike an earlier pattern of the same shape",
                                       pattern));
  }
  return **slot;
}

// Returns the index of the pattern matching segments[at..] below `node`. Each call consumes one
// segment, so the depth is bounded by the segment count.
std::optional<std::size_t> RouteMatcher::find(const Node& node, const std::vector<std::string_view>& segments,
                                              std::size_t at) const {
  if (at == segments.size()) return node.end;
  const std::string_view segment = segments[at];
  if (auto literal = node.literals.find(segment); literal != node.literals.end()) {
    if (auto found = find(*literal->second, segments, at + 1)) return found;
  }
  if (node.parameter && !segment.empty()) {
    if (auto found = find(*node.parameter, segments, at + 1)) return found;
  }
  // A rest capture needs something to capture: "/files/configs/" is no file.
  const bool rest_is_empty = at + 1 == segments.size() && segment.empty();
  if (node.rest && !rest_is_empty) return node.rest;
  return std::nullopt;
}

std::optional<RouteMatcher::Match> RouteMatcher::match(std::string_view path) const {
  const auto segments = split_path(path);
  auto index = find(*root_, segments, 0);
  if (!index) return std::nullopt;
  Match match{*index, {}};
  const auto& pattern = patterns_[*index];
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const auto& segment = pattern[i];
    if (segment.kind == PatternSegment::Kind::Parameter) {
      match.captures.emplace_back(segment.text, segments[i]);
    } else if (segment.kind == PatternSegment::Kind::Rest) {
      const auto offset = static_cast<std::size_t>(segments[i].data() - path.data());
      match.captures.emplace_back(segment.text, path.substr(offset));
    }
  }
  return match;
}

}  // namespace dravik::server::web::routing
