/*
 * Finds object members by a linear scan without early exit, so a later duplicate replaces an
 * earlier match; the pointers returned live only as long as the tree.
 */
#include "core/metadata/json_lookup.hpp"

namespace dravik::core::metadata {

const json::Node* member(const json::Node& object, std::string_view key) {
  const json::Node* found = nullptr;
  for (const json::Member& item : object.members()) {
    if (item.key == key) found = &item.value;
  }
  return found;
}

const std::string* string_member(const json::Node& object, std::string_view key) {
  const json::Node* value = member(object, key);
  return value ? value->get<std::string>() : nullptr;
}

}  // namespace dravik::core::metadata
