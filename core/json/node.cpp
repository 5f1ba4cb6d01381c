/*
 * Defines Node's special members where Member is complete, since Node holds a vector of Member and
 * Member holds a Node, along with the lookups over a node's children.
 */
#include "core/json/node.hpp"

#include <algorithm>

namespace dravik::core::json {

Node::Node() = default;
Node::Node(Value value) : value_(std::move(value)) {}
Node::Node(Value value, const Source* source, std::size_t begin, std::size_t end)
    : value_(std::move(value)), source_(source), begin_(begin), end_(end) {}
Node::Node(const Node&) = default;
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(const Node&) = default;
Node& Node::operator=(Node&&) noexcept = default;
Node::~Node() = default;

std::span<const Node> Node::items() const {
  if (const auto* array = get<Array>()) return *array;
  return {};
}

std::span<const Member> Node::members() const {
  if (const auto* object = get<Object>()) return *object;
  return {};
}

const Node* Node::find(std::string_view key) const {
  const auto all = members();
  // A linear scan that stops at the first match: {"a":1,"a":2} gives 1. The pointer refers into
  // this node's own storage.
  const auto it = std::ranges::find(all, key, &Member::key);
  return it == all.end() ? nullptr : &it->value;
}

}  // namespace dravik::core::json
