/*
 * Checks one JSON record against a list of declared fields and fills the caller's targets through
 * a reader stored with each field. Declarations append to that list, and no value is read until
 * finish() chooses the object walk, which matches by name, or the array walk, which matches by
 * position. Readers write straight into the targets, so a failure can leave earlier fields already
 * filled.
 */
#include "core/json/object_reader.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/json/messages.hpp"

namespace dravik::core::json {
namespace {

constexpr std::string_view kFewerElements = "fewer elements in array";

Status refuse(Error error) { return std::unexpected(std::move(error)); }

}  // namespace

ObjectReader::ObjectReader(std::string_view record_name, const Node& node, Unknown unknown, Form form)
    : record_name_(record_name), node_(node), unknown_(unknown), form_(form) {}

ObjectReader& ObjectReader::custom(std::string_view name, FieldReader reader, Presence presence) {
  fields_.push_back(Field{name, presence, std::move(reader), {}});
  return *this;
}

ObjectReader& ObjectReader::custom(std::initializer_list<std::string_view> names, FieldReader reader,
                                   Presence presence) {
  // An empty list has no first name to take below, so it declares no field.
  if (names.size() == 0) return *this;
  fields_.push_back(Field{*names.begin(), presence, std::move(reader), {names.begin() + 1, names.end()}});
  return *this;
}

Status ObjectReader::finish() {
  switch (node_.type()) {
    case Node::Type::Object:
      return finish_object();
    case Node::Type::Array:
      if (form_ == Form::ObjectOrArray) return finish_array();
      break;
    case Node::Type::Unparsed:
      return refuse(syntax_error_of(node_));
    default:
      break;
  }
  return refuse(invalid_type(node_, fmt::format("struct {}", record_name_)));
}

Status ObjectReader::finish_object() const {
  // Indexed like fields_, so a name and its aliases share one slot: with names {"id", "uid"}, a
  // record holding both fails at the second, reported as "id".
  std::vector<bool> seen(fields_.size(), false);
  for (const Member& member : node_.members()) {
    // serde_json's place for errors about a key: after it and the whitespace
    // that follows.
    const auto key_place = [&] {
      return node_.source() ? node_.source()->skip_whitespace(member.key_end) : 0;
    };
    const auto index = field_index(member.key);
    if (!index) {
      if (unknown_ == Unknown::Refuse) {
        return refuse(placed(unknown_field(member.key, field_names()), node_, key_place()));
      }
      // No reader looks at a skipped member, so a syntax error inside it is picked up here.
      if (!member.value.intact()) return refuse(syntax_error_of(member.value));
      continue;
    }
    if (seen[*index]) return refuse(placed(duplicate_field(fields_[*index].name), node_, key_place()));
    seen[*index] = true;
    if (auto status = fields_[*index].reader(member.value); !status) {
      return refuse(placed_after(std::move(status.error()), member.value, Container::Object));
    }
  }
  // Tested before missing fields, because an absent field may lie beyond the cut: {"a":1 with a
  // required "b" reports the syntax error, not a missing "b".
  if (node_.truncated()) return refuse(syntax_error_of(node_));
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (!seen[i] && fields_[i].presence == Presence::Required) {
      return refuse(placed(missing_field(fields_[i].name), node_, node_.end_offset()));
    }
  }
  return {};
}

Status ObjectReader::finish_array() const {
  const auto items = node_.items();
  // Position alone decides which field an item fills, so changing the order of the declarations
  // changes the array form.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i < items.size()) {
      if (auto status = fields_[i].reader(items[i]); !status) {
        return refuse(placed_after(std::move(status.error()), items[i], Container::Array));
      }
    } else if (node_.truncated()) {
      return refuse(syntax_error_of(node_));
    } else if (fields_[i].presence != Presence::Defaulted) {
      // The length reported is the field's index, which passes the item count once a Defaulted
      // field has been skipped: one item for Required, Defaulted, Required fields reports 2.
      return refuse(placed(invalid_length(i, expecting()), node_, node_.end_offset()));
    }
  }
  if (node_.truncated()) return refuse(syntax_error_of(node_));
  // Surplus items are refused after the declared fields are read, so a bad value among those is
  // reported first.
  if (items.size() > fields_.size()) {
    return refuse(placed(invalid_length(items.size(), kFewerElements), node_, node_.end_offset()));
  }
  return {};
}

std::optional<std::size_t> ObjectReader::field_index(std::string_view name) const {
  const auto found = std::ranges::find_if(fields_, [name](const Field& field) {
    return field.name == name || std::ranges::find(field.aliases, name) != field.aliases.end();
  });
  // If two declarations share a name, the earlier one is found.
  if (found == fields_.end()) return std::nullopt;
  return static_cast<std::size_t>(found - fields_.begin());
}

std::vector<std::string_view> ObjectReader::field_names() const {
  std::vector<std::string_view> names;
  // Aliases are left out, so an unknown-field error is given just the first name of each field.
  for (const Field& field : fields_) names.push_back(field.name);
  return names;
}

std::string ObjectReader::expecting() const {
  return fmt::format("struct {} with {} element{}", record_name_, fields_.size(),
                     fields_.size() == 1 ? "" : "s");
}

}  // namespace dravik::core::json
