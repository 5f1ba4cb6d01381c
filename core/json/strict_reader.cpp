/*
 * Settles whether a shape error or the document's syntax error is reported.
 */
#include "core/json/strict_reader.hpp"

namespace dravik::core::json::detail {

Error first_in_text(const Document& document, Error error) {
  return earlier_in_text(document.syntax_error(), std::move(error));
}

}  // namespace dravik::core::json::detail
