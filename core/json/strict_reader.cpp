#include "core/json/strict_reader.hpp"

namespace dravik::core::json::detail {

Error first_in_text(const Document& document, Error error) {
  const auto& syntax = document.syntax_error();
  if (syntax && error.kind == Error::Kind::Data && error.position && syntax->position &&
      *syntax->position < *error.position) {
    return *syntax;
  }
  return error;
}

}  // namespace dravik::core::json::detail
