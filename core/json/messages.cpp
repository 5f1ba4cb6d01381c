/*
 * Builds the wording and the place of JSON reading errors. Values and strings are rendered as
 * text, put into a message and, when the node has a source, given a line and column. Errors about
 * a node itself are placed at once, while those about fields, variants and lengths are returned
 * without a place; placed_after can later work one out from where the value ends.
 */
#include "core/json/messages.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "core/json/float_text.hpp"

namespace dravik::core::json {
namespace {

constexpr UChar32 kReplacementCharacter = 0xFFFD;

// Rust's char::is_printable is false for these general categories (except
// the plain space); its Debug also escapes grapheme extenders.
bool rust_escapes(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return c != ' ';
    default:
      return false;
  }
}

void append_utf8(std::string& out, UChar32 c) {
  char buffer[U8_MAX_LENGTH];
  std::int32_t length = 0;
  [[maybe_unused]] UBool error = false;
  // Advances `length` by the bytes written, one to four; U+00E9 takes two.
  U8_APPEND(buffer, length, U8_MAX_LENGTH, c, error);
  out.append(buffer, static_cast<std::size_t>(length));
}

std::string names_text(std::string_view noun, std::span<const std::string_view> names) {
  // The noun is passed in the singular: "field" without names gives "there are no fields".
  return names.empty() ? fmt::format("there are no {}s", noun)
                       : fmt::format("expected {}", one_of(names));
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  const auto length = static_cast<std::int32_t>(text.size());
  // No increment here, because U8_NEXT moves `i` past a whole character.
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(text.data(), i, length, c);
    // U8_NEXT returns a negative value for ill-formed UTF-8 but still moves on, so bad bytes show
    // as U+FFFD and the loop ends.
    if (c < 0) c = kReplacementCharacter;
    switch (c) {
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (rust_escapes(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          append_utf8(out, c);
        }
    }
  }
  out += '"';
  return out;
}

std::string unexpected_text(const Node& node) {
  // Each dereference relies on the case label: get is asked for the type that the node has just
  // reported.
  switch (node.type()) {
    case Node::Type::Null: return "null";
    case Node::Type::Boolean: return fmt::format("boolean `{}`", *node.get<bool>());
    case Node::Type::Integer: return fmt::format("integer `{}`", *node.get<std::int64_t>());
    case Node::Type::Unsigned: return fmt::format("integer `{}`", *node.get<std::uint64_t>());
    case Node::Type::Float: return fmt::format("floating point `{}`", float_text(*node.get<double>()));
    case Node::Type::String: return "string " + debug_quoted(*node.get<std::string>());
    case Node::Type::Array: return "sequence";
    case Node::Type::Object: return "map";
    case Node::Type::Unparsed: break;
  }
  return "value";
}

std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    // The separator carries the inner backticks and the format string the outer two.
    default: return fmt::format("one of `{}`", fmt::join(names, "`, `"));
  }
}

Error invalid_type(const Node& node, std::string_view expected) {
  // An array or object is refused before its contents are read, so the place is its start; a
  // scalar has been read whole, so the place is its end.
  const bool container = node.type() == Node::Type::Array || node.type() == Node::Type::Object;
  return placed(Error::data(fmt::format("invalid type: {}, expected {}", unexpected_text(node), expected)),
                node, container ? node.begin_offset() : node.end_offset());
}

Error invalid_value(const Node& node, std::string_view expected) {
  return placed(Error::data(fmt::format("invalid value: {}, expected {}", unexpected_text(node), expected)),
                node, node.end_offset());
}

Error expected_value(const Node& node) {
  Error error{Error::Kind::Syntax, "expected value", std::nullopt};
  // The place counts bytes consumed, and the value's first byte is one of them.
  return placed(std::move(error), node, node.begin_offset() + 1);
}

Error syntax_error_of(const Node& node) {
  // Without a source, or with one that has no syntax error, the text is taken to have ended before
  // a value.
  if (node.source() && node.source()->syntax_error()) return *node.source()->syntax_error();
  return Error{Error::Kind::Syntax, "EOF while parsing a value", std::nullopt};
}

Error missing_field(std::string_view name) {
  return Error::data(fmt::format("missing field `{}`", name));
}

Error duplicate_field(std::string_view name) {
  return Error::data(fmt::format("duplicate field `{}`", name));
}

Error unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  return Error::data(fmt::format("unknown field `{}`, {}", name, names_text("field", expected)));
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  return Error::data(fmt::format("unknown variant `{}`, {}", name, names_text("variant", expected)));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return Error::data(fmt::format("invalid length {}, expected {}", length, expected));
}

Error placed(Error error, const Node& node, std::size_t offset) {
  if (node.source()) {
    // Offsets can point past the end, as begin_offset() + 1 may, so they are limited to the text's
    // length. An error that already has a place keeps it.
    error.place(node.source()->position_of(std::min(offset, node.source()->text().size())));
  }
  return error;
}

// In `{"a":5 }` the value ends at offset 6, the space is skipped and the brace is stepped over,
// which places the error after 8 bytes. In `[5, 6]` the comma and the space after the 5 are
// passed, which gives 4.
Error placed_after(Error error, const Node& value, Container container) {
  const Source* source = value.source();
  if (!source || error.position) return error;
  const std::string_view text = source->text();
  std::size_t i = source->skip_whitespace(value.end_offset());
  // If the text ends here, or another character follows, the place stays right after the skipped
  // whitespace; a comma in an object is such a case.
  if (i < text.size()) {
    if (container == Container::Object && text[i] == '}') {
      ++i;
    } else if (container == Container::Array && text[i] == ']') {
      ++i;
    } else if (container == Container::Array && text[i] == ',') {
      i = source->skip_whitespace(i + 1);
    }
  }
  return placed(std::move(error), value, i);
}

}  // namespace dravik::core::json
