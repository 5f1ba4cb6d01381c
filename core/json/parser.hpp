#pragma once

#include <string_view>

#include "core/json/error.hpp"
#include "core/json/node.hpp"

namespace dravik::core::json {

// Parses text as serde_json would: the same accepted grammar (no byte order
// mark, no comments, no NUL bytes, UTF-8 only, at most 127 nested arrays or
// objects), and for refused text the same message and place, e.g.
// "expected `,` or `}` at line 3 column 7".
Result<Document> parse(std::string_view text);

// Like parse, but never fails: the tree holds everything read before the
// first syntax error, with the cut values marked (Node::intact) and the error
// kept in the document. Record readers use this so that a shape error that
// comes earlier in the text wins over a later syntax error, as in serde_json's
// streaming reader.
Document parse_partial(std::string_view text);

}  // namespace dravik::core::json
