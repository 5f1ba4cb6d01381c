#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/json/error.hpp"
#include "core/json/node.hpp"

namespace dravik::core::json {

// Trees made from nlohmann values have no source, so errors found while
// reading them carry no position. Values nested deeper than kRecursionLimit
// are refused.
Result<Node> to_node(const nlohmann::json& value);
Result<Node> to_node(const nlohmann::ordered_json& value);

// The nlohmann value of a tree (duplicate members: the last one wins, as in
// serde_json's Value); a tree cut short by a syntax error gives that error.
Result<nlohmann::json> to_nlohmann(const Node& node);
Result<nlohmann::ordered_json> to_ordered_nlohmann(const Node& node);

}  // namespace dravik::core::json
