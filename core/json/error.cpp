/*
 * Builds JSON errors and settles their place: position and message suffix are set together and
 * only once, so the first caller to place an error wins.
 */
#include "core/json/error.hpp"

#include <fmt/format.h>

namespace dravik::core::json {

Error Error::data(std::string message) {
  return Error{Kind::Data, std::move(message), std::nullopt};
}

Error Error::syntax(std::string_view description, Position at) {
  Error error{Kind::Syntax, std::string(description), std::nullopt};
  error.place(at);
  return error;
}

Error& Error::place(Position at) {
  if (!position) {
    position = at;
    message += fmt::format(" at line {} column {}", at.line, at.column);
  }
  return *this;
}

Error earlier_in_text(const std::optional<Error>& syntax, Error error) {
  // A syntax error at column 5 replaces a shape error at column 9 of the same line; at equal
  // places the shape error stays.
  if (syntax && error.kind == Error::Kind::Data && error.position && syntax->position &&
      *syntax->position < *error.position) {
    return *syntax;
  }
  return error;
}

}  // namespace dravik::core::json
