/*
 * Fills C++ values from JSON nodes and refuses those that do not fit with serde's messages. The
 * scalar readers ask the node for the type they want; failing that, a node lost to a syntax error
 * yields that error, and another node a type or range error. The integer readers work in 64 bits
 * with limits passed in, which lets the header's template serve the narrower types. Container
 * reads in the header call expect_array or expect_object before their loop and after_last behind
 * it. Enum names go through read_variant_index, which returns a position in the caller's list.
 */
#include "core/json/value_reader.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/json/nlohmann_bridge.hpp"

namespace dravik::core::json {
namespace {

constexpr std::string_view kBoolean = "a boolean";
constexpr std::string_view kString = "a string";
constexpr std::string_view kSequence = "a sequence";
constexpr std::string_view kUnit = "unit";

Status refuse(Error error) { return std::unexpected(std::move(error)); }

bool is_unparsed(const Node& node) { return node.type() == Node::Type::Unparsed; }

template <class F>
Status read_float(const Node& node, std::string_view expected, F& out) {
  switch (node.type()) {
    case Node::Type::Float: out = static_cast<F>(*node.get<double>()); return {};
    // Integers are accepted as well and may round: 2^53 + 1 becomes 2^53 in a double.
    case Node::Type::Unsigned: out = static_cast<F>(*node.get<std::uint64_t>()); return {};
    case Node::Type::Integer: out = static_cast<F>(*node.get<std::int64_t>()); return {};
    case Node::Type::Unparsed: return refuse(syntax_error_of(node));
    default: return refuse(invalid_type(node, expected));
  }
}

// JSON that names no variant (null, a number, an empty map...) is of the
// wrong shape, not broken text: serde_json calls it a syntax error, which
// would answer valid JSON as if it were not JSON.
Error not_a_variant(const Node& node, std::span<const std::string_view> names) {
  // Text broken further on is still not JSON.
  if (node.source() && node.source()->syntax_error()) return *node.source()->syntax_error();
  return invalid_type(node, names.empty() ? std::string("a variant") : one_of(names));
}

// An enum written as {"name": null}, which serde_json also accepts.
Result<std::size_t> read_variant_object(const Node& node, std::span<const std::string_view> names) {
  const auto members = node.members();
  if (members.empty()) {
    // The text may have broken off before the first key was complete; that is a syntax error, not
    // an empty map.
    if (node.truncated()) return std::unexpected(syntax_error_of(node));
    return std::unexpected(not_a_variant(node, names));
  }
  const Member& first = members.front();
  const auto found = std::ranges::find(names, first.key);
  if (found == names.end()) {
    // An unknown name is refused before its value is looked at, so {"x": 5} complains about "x"
    // and not about the 5.
    return std::unexpected(placed(unknown_variant(first.key, names), node, first.key_end));
  }
  // The checks from here on follow the text: the value, then a cut in the object, then extra
  // members. Testing the cut before the count means an object with two members that is also cut
  // short reports the syntax error.
  if (is_unparsed(first.value)) return std::unexpected(syntax_error_of(first.value));
  if (!first.value.is_null()) return std::unexpected(invalid_type(first.value, kUnit));
  if (node.truncated()) return std::unexpected(syntax_error_of(node));
  if (members.size() > 1) return std::unexpected(not_a_variant(node, names));
  return static_cast<std::size_t>(found - names.begin());
}

}  // namespace

// `out` is written only on success, here and in the other scalar and JSON readers below.
Status read(const Node& node, bool& out) {
  if (const auto* value = node.get<bool>()) {
    out = *value;
    return {};
  }
  return refuse(is_unparsed(node) ? syntax_error_of(node) : invalid_type(node, kBoolean));
}

Status read(const Node& node, std::string& out) {
  if (const auto* value = node.get<std::string>()) {
    out = *value;
    return {};
  }
  return refuse(is_unparsed(node) ? syntax_error_of(node) : invalid_type(node, kString));
}

Status read(const Node& node, double& out) { return read_float(node, "f64", out); }
Status read(const Node& node, float& out) { return read_float(node, "f32", out); }

Status read(const Node& node, nlohmann::json& out) {
  auto value = to_nlohmann(node);
  if (!value) return refuse(std::move(value.error()));
  out = std::move(*value);
  return {};
}

Status read(const Node& node, nlohmann::ordered_json& out) {
  auto value = to_ordered_nlohmann(node);
  if (!value) return refuse(std::move(value.error()));
  out = std::move(*value);
  return {};
}

namespace detail {

// An integer node may hold either an int64 or a uint64, so both are tried. `max` must not be
// negative, because it is cast to unsigned for the second comparison.
Status read_signed(const Node& node, std::int64_t min, std::int64_t max, std::string_view expected,
                   std::int64_t& out) {
  if (const auto* value = node.get<std::int64_t>()) {
    if (*value < min || *value > max) return refuse(invalid_value(node, expected));
    out = *value;
    return {};
  }
  if (const auto* value = node.get<std::uint64_t>()) {
    // Compared as unsigned because a cast to int64 first would turn 2^63 negative and let it pass.
    // `min` needs no test, being negative for the signed types the header passes.
    if (*value > static_cast<std::uint64_t>(max)) return refuse(invalid_value(node, expected));
    out = static_cast<std::int64_t>(*value);
    return {};
  }
  return refuse(is_unparsed(node) ? syntax_error_of(node) : invalid_type(node, expected));
}

Status read_unsigned(const Node& node, std::uint64_t max, std::string_view expected,
                     std::uint64_t& out) {
  if (const auto* value = node.get<std::uint64_t>()) {
    if (*value > max) return refuse(invalid_value(node, expected));
    out = *value;
    return {};
  }
  // A node held as int64 has the right type but not a usable value: -1 read as u8 is an invalid
  // value, not an invalid type.
  if (node.get<std::int64_t>()) return refuse(invalid_value(node, expected));
  return refuse(is_unparsed(node) ? syntax_error_of(node) : invalid_type(node, expected));
}

// An array cut short still passes, so the elements it does hold are read before after_last reports
// the cut.
Status expect_array(const Node& node) {
  if (node.type() == Node::Type::Array) return {};
  return refuse(is_unparsed(node) ? syntax_error_of(node) : invalid_type(node, kSequence));
}

Status expect_object(const Node& node, std::string_view expected) {
  if (node.type() == Node::Type::Object) return {};
  return refuse(is_unparsed(node) ? syntax_error_of(node) : invalid_type(node, expected));
}

// Called once the children have been read, so that a shape error in one of them, which stands
// earlier in the text, is reported first.
Status after_last(const Node& node) {
  if (node.truncated()) return refuse(syntax_error_of(node));
  return {};
}

}  // namespace detail

Result<std::size_t> read_variant_index(const Node& node, std::span<const std::string_view> names) {
  switch (node.type()) {
    case Node::Type::String: {
      const auto& text = *node.get<std::string>();
      const auto found = std::ranges::find(names, text);
      if (found == names.end()) return std::unexpected(unknown_variant(text, names));
      // With the names "native" and "docker", the text "docker" gives 1; if a name is listed
      // twice, the first position is returned.
      return static_cast<std::size_t>(found - names.begin());
    }
    case Node::Type::Object:
      return read_variant_object(node, names);
    case Node::Type::Unparsed: {
      // serde_json looks only at the first byte before refusing a value that
      // cannot name a variant; strings and objects are read first.
      const std::string_view text = node.source() ? node.source()->text() : std::string_view();
      const std::size_t begin = node.begin_offset();
      // The bounds test covers a value missing at the end of the text and a node without a source,
      // which both get the syntax error. A broken `tru` is answered with the expected-value error,
      // but an unclosed `"ab` with the syntax error.
      if (begin < text.size() && text[begin] != '"' && text[begin] != '{') {
        return std::unexpected(expected_value(node));
      }
      return std::unexpected(syntax_error_of(node));
    }
    default:
      return std::unexpected(not_a_variant(node, names));
  }
}

}  // namespace dravik::core::json
