#pragma once

// Everything a record reader needs: parse text, read records and values with
// serde_json's rules and messages.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/error.hpp"
#include "core/json/messages.hpp"
#include "core/json/nlohmann_bridge.hpp"
#include "core/json/node.hpp"
#include "core/json/object_reader.hpp"
#include "core/json/parser.hpp"
#include "core/json/value_reader.hpp"

namespace dravik::core::json {

namespace detail {

// A shape error found while reading stands unless the text's syntax error
// comes before it.
Error first_in_text(const Document& document, Error error);

template <class T>
Result<T> read_builtin(const Node& node) {
  T value{};
  if (auto status = read(node, value); !status) return std::unexpected(std::move(status.error()));
  return value;
}

}  // namespace detail

// Reads a whole text with `reader`, a record reader `Result<T>(const Node&)`
// or a Variants table. The first problem in the text wins, syntax or shape,
// and trailing text after the value is refused.
template <class Reader>
auto read_text(std::string_view text, const Reader& reader)
    -> std::invoke_result_t<const Reader&, const Node&> {
  const Document document = parse_partial(text);
  auto value = reader(document.root());
  if (!value) return std::unexpected(detail::first_in_text(document, std::move(value.error())));
  if (document.syntax_error()) return std::unexpected(*document.syntax_error());
  return value;
}

// Reads a whole text as a built-in type, e.g. read_text<std::vector<std::string>>(text).
template <class T>
Result<T> read_text(std::string_view text) {
  return read_text(text, &detail::read_builtin<T>);
}

// Reads a whole text as read_text<std::vector<T>> does with `leaf` reading
// each element (a record reader or a Variants table), with the same messages,
// but holding the tree of one element at a time (parse_streamed) and
// refusing a text past `limits` with their sentence.
template <class T, class Leaf>
Result<std::vector<T>> read_text_streamed(std::string text, const StreamLimits& limits, const Leaf& leaf) {
  std::vector<T> out;
  auto document = parse_streamed(std::move(text), limits, [&](const Node& item) -> Status {
    T value{};
    if (auto status = read(item, value, leaf); !status) {
      return std::unexpected(placed_after(std::move(status.error()), item, Container::Array));
    }
    out.push_back(std::move(value));
    return {};
  });
  if (!document) return std::unexpected(std::move(document.error()));
  // No element was handed over unless the value is an array.
  Status whole = detail::expect_array(document->root());
  if (whole) whole = detail::after_last(document->root());
  if (!whole) return std::unexpected(detail::first_in_text(*document, std::move(whole.error())));
  if (document->syntax_error()) return std::unexpected(*document->syntax_error());
  return out;
}

// Reads an already parsed value; errors then carry no position.
template <class Reader>
auto read_json(const nlohmann::json& value, const Reader& reader)
    -> std::invoke_result_t<const Reader&, const Node&> {
  auto node = to_node(value);
  if (!node) return std::unexpected(std::move(node.error()));
  return reader(*node);
}
template <class Reader>
auto read_json(const nlohmann::ordered_json& value, const Reader& reader)
    -> std::invoke_result_t<const Reader&, const Node&> {
  auto node = to_node(value);
  if (!node) return std::unexpected(std::move(node.error()));
  return reader(*node);
}
template <class T>
Result<T> read_json(const nlohmann::json& value) {
  return read_json(value, &detail::read_builtin<T>);
}
template <class T>
Result<T> read_json(const nlohmann::ordered_json& value) {
  return read_json(value, &detail::read_builtin<T>);
}

}  // namespace dravik::core::json
