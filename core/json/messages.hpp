#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/json/error.hpp"
#include "core/json/node.hpp"

namespace dravik::core::json {

// serde's wording for shape errors, and the places serde_json gives them.

// Rust's Debug form of a string: quoted, with \" \\ \n \r \t \0 and \u{..}
// for characters Rust does not print as they are.
std::string debug_quoted(std::string_view text);
// What a value is, in serde's words: string "x", integer `5`,
// floating point `1.5`, boolean `true`, null, sequence, map.
std::string unexpected_text(const Node& node);
// `a` / `a` or `b` / one of `a`, `b`, `c`
std::string one_of(std::span<const std::string_view> names);

// "invalid type: <what node is>, expected <expected>", placed at the end of a
// scalar or just before an array's or object's opening bracket.
Error invalid_type(const Node& node, std::string_view expected);
// "invalid value: <what node is>, expected <expected>", placed at its end.
Error invalid_value(const Node& node, std::string_view expected);
// serde_json's syntax error for an enum given neither a string nor an object.
Error expected_value(const Node& node);
// The text's syntax error, for a value it cut short.
Error syntax_error_of(const Node& node);

// These have no place yet; the enclosing reader gives them one.
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
Error unknown_field(std::string_view name, std::span<const std::string_view> expected);
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected);
Error invalid_length(std::size_t length, std::string_view expected);

// Places `error` (if it has no place yet) after `offset` bytes of the text
// `node` came from; without a source the error stays without a place.
Error placed(Error error, const Node& node, std::size_t offset);

// serde_json places an error raised while reading a member or item where its
// container's reader stopped after giving up: past the whitespace after the
// value and past a closing `}` (object) or `]`/`,`+whitespace (array).
enum class Container { Object, Array };
Error placed_after(Error error, const Node& value, Container container);

}  // namespace dravik::core::json
