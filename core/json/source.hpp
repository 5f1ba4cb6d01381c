#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/error.hpp"

namespace dravik::core::json {

// The text a tree was parsed from, kept so that errors found later while
// reading records can name their line and column.
class Source {
 public:
  explicit Source(std::string text) : text_(std::move(text)) {}

  std::string_view text() const { return text_; }

  // The place reached after consuming text[0, index).
  Position position_of(std::size_t index) const;

  // The first index at or after `index` that is not JSON whitespace.
  std::size_t skip_whitespace(std::size_t index) const;

  // The first syntax error of the text, if any; parts of the tree after it
  // are missing.
  const std::optional<Error>& syntax_error() const { return syntax_error_; }
  void set_syntax_error(Error error) { syntax_error_ = std::move(error); }

 private:
  std::string text_;
  std::optional<Error> syntax_error_;
};

bool is_json_whitespace(char c);

}  // namespace dravik::core::json
