#pragma once

#include <compare>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dravik::core::json {

// A place in JSON text, counted the way serde_json counts: lines from 1, and
// the column is the number of bytes consumed on that line when the problem
// was seen (0 for empty input or right after a newline).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend auto operator<=>(const Position&, const Position&) = default;
};

// What went wrong while reading JSON. Syntax errors mean the text is not
// JSON (the web layer answers 400); Data errors mean it is JSON of the wrong
// shape (422). Messages copy serde_json's wording, which clients and stored
// files already rely on.
struct Error {
  enum class Kind { Syntax, Data };

  Kind kind = Kind::Data;
  std::string message;  // ends with " at line L column C" when `position` is set
  std::optional<Position> position;

  // A shape error whose place is not known yet; the reader of the enclosing
  // object or array gives it one, as serde_json does.
  static Error data(std::string message);
  static Error syntax(std::string_view description, Position at);

  // Gives the error the place `at` unless it already has one.
  Error& place(Position at);
};

// What a reader reports of a text whose syntax error is `syntax` when it
// found `error` first: a shape error stands unless the syntax error comes
// before it in the text, as serde_json's streaming reader would meet them.
Error earlier_in_text(const std::optional<Error>& syntax, Error error);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

}  // namespace dravik::core::json
