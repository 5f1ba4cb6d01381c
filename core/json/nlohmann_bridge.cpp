/*
 * Converts nlohmann values into Node trees and back by recursion, with one template per direction
 * serving both the sorted and the insertion-ordered nlohmann type. The way in counts nesting depth
 * and normalises integers, while the way out first checks that a node was not cut short. The first
 * failing child ends the walk and its error is passed up unchanged.
 */
#include "core/json/nlohmann_bridge.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "core/json/messages.hpp"

namespace dravik::core::json {
namespace {

constexpr std::string_view kTooDeep = "recursion limit exceeded";

template <class J>
Result<Node> node_of(const J& value, std::size_t depth) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded: return Node();
    case Type::boolean: return Node(value.template get<bool>());
    case Type::number_integer: {
      const auto number = value.template get<std::int64_t>();
      // nlohmann stores a C++ int as signed even when it is positive, so 5 becomes Unsigned here
      // while -5 stays Integer.
      if (number >= 0) return Node(static_cast<std::uint64_t>(number));
      return Node(number);
    }
    case Type::number_unsigned: return Node(value.template get<std::uint64_t>());
    case Type::number_float: return Node(value.template get<double>());
    case Type::string: return Node(value.template get<std::string>());
    default: break;
  }
  // Scalars have returned by now, so just containers count. With the root at depth 0, the 127th
  // nested container (126 + 1) passes and the 128th (127 + 1) is refused.
  if (depth + 1 >= kRecursionLimit) return std::unexpected(Error::data(std::string(kTooDeep)));
  if (value.is_object()) {
    Node::Object members;
    members.reserve(value.size());
    for (const auto& [key, member] : value.items()) {
      auto node = node_of(member, depth + 1);
      if (!node) return node;
      members.push_back(Member{key, 0, std::move(*node)});
    }
    return Node(std::move(members));
  }
  Node::Array items;  // arrays, and binary values as arrays of bytes
  // This must come before the loop below: iterating a binary value yields that same value again,
  // not its bytes.
  if (value.is_binary()) {
    for (std::uint8_t byte : value.get_binary()) items.emplace_back(std::uint64_t{byte});
    return Node(std::move(items));
  }
  items.reserve(value.size());
  for (const auto& item : value) {
    auto node = node_of(item, depth + 1);
    if (!node) return node;
    items.push_back(std::move(*node));
  }
  return Node(std::move(items));
}

template <class J>
Result<J> nlohmann_of(const Node& node) {
  // A cut-short array or object keeps its type, so without this test its leading part would be
  // converted as if complete.
  if (!node.intact()) return std::unexpected(syntax_error_of(node));
  switch (node.type()) {
    case Node::Type::Null: return J();
    case Node::Type::Boolean: return J(*node.get<bool>());
    case Node::Type::Integer: return J(*node.get<std::int64_t>());
    case Node::Type::Unsigned: return J(*node.get<std::uint64_t>());
    case Node::Type::Float: return J(*node.get<double>());
    case Node::Type::String: return J(*node.get<std::string>());
    case Node::Type::Array: {
      J array = J::array();
      for (const Node& item : node.items()) {
        auto value = nlohmann_of<J>(item);
        if (!value) return value;
        array.push_back(std::move(*value));
      }
      return array;
    }
    case Node::Type::Object: {
      J object = J::object();
      for (const Member& member : node.members()) {
        auto value = nlohmann_of<J>(member.value);
        if (!value) return value;
        // Assigning through the key overwrites an earlier duplicate; in ordered_json the member
        // keeps the position of its first appearance.
        object[member.key] = std::move(*value);
      }
      return object;
    }
    case Node::Type::Unparsed: break;
  }
  return std::unexpected(syntax_error_of(node));
}

}  // namespace

Result<Node> to_node(const nlohmann::json& value) { return node_of(value, 0); }
Result<Node> to_node(const nlohmann::ordered_json& value) { return node_of(value, 0); }
Result<nlohmann::json> to_nlohmann(const Node& node) { return nlohmann_of<nlohmann::json>(node); }
Result<nlohmann::ordered_json> to_ordered_nlohmann(const Node& node) {
  return nlohmann_of<nlohmann::ordered_json>(node);
}

}  // namespace dravik::core::json
