#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/node.hpp"

namespace dravik::core::metadata {

// The member `key` of an object as a parsed JSON map sees it: the last one of
// that name wins. Null for a non-object or a missing key.
const json::Node* member(const json::Node& object, std::string_view key);

// The member's text when it is a string.
const std::string* string_member(const json::Node& object, std::string_view key);

}  // namespace dravik::core::metadata
