#pragma once

#include <cstddef>
#include <functional>
#include <string>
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

// Bounds of parse_streamed. Past one the read stops with a Data error
// without a place: "it holds more than {max_children} entries" or "an entry
// is longer than {max_child_bytes} bytes".
struct StreamLimits {
  std::size_t max_children = 0;     // elements of the top-level array, members of a top-level object
  std::size_t max_child_bytes = 0;  // text of each, from its first byte (its key's for a member)
};

// Called with each element of a streamed top-level array; an error ends the read.
using ItemVisitor = std::function<Status(const Node& item)>;

// Reads `text` as parse_partial does, but holds the tree of one child of the
// top-level array or object at a time: each element of a top-level array is
// handed to `visit` once read (cut short as parse_partial leaves it when the
// syntax error struck inside it) and then dropped; members of a top-level
// object are dropped unseen. So a read costs the text and one child, however
// many children there are. The document keeps the text's syntax error; its
// root holds no children. Errors: a limit passed, or the first error `visit`
// gave (the syntax error instead when that comes first in the text).
Result<Document> parse_streamed(std::string text, const StreamLimits& limits, const ItemVisitor& visit);

}  // namespace dravik::core::json
