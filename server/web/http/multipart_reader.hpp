#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dravik::server::web::http {

// The head of one part of a multipart/form-data body.
struct MultipartPart {
  std::string name;                         // Content-Disposition name, empty when absent
  std::optional<std::string> filename;      // filename* (UTF-8) wins over filename
  std::optional<std::string> content_type;  // the part's Content-Type
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  friend bool operator==(const MultipartPart&, const MultipartPart&) = default;
};

struct MultipartError {
  enum class Kind {
    Malformed,  // not a well-formed multipart body
    TooLarge,   // a part, its headers or the number of parts beyond a limit
    Failed,     // the body could not be read or a part could not be stored
  };
  Kind kind;
  std::string message;

  friend bool operator==(const MultipartError&, const MultipartError&) = default;
};

// What the parser reports, part by part, as the bytes arrive. Any refusal
// stops the parse with that error.
class MultipartHandler {
 public:
  virtual ~MultipartHandler() = default;
  virtual std::expected<void, MultipartError> begin_part(const MultipartPart& part) = 0;
  virtual std::expected<void, MultipartError> part_data(std::string_view bytes) = 0;
  virtual std::expected<void, MultipartError> end_part() = 0;
};

struct MultipartLimits {
  std::size_t max_header_bytes = 16 * 1024;  // the header block of one part
  std::size_t max_parts = 1000;
};

// A streaming multipart/form-data parser (RFC 7578, RFC 2046 5.1): bytes go
// in as they arrive, in slices of any size; part data leaves as soon as it
// cannot be the start of a delimiter. Memory stays at the header limit plus
// one delimiter, whatever the size of the parts.
class MultipartParser {
 public:
  MultipartParser(std::string_view boundary, MultipartHandler& handler, MultipartLimits limits = {});
  // The searcher points into this parser's own delimiter.
  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;

  std::expected<void, MultipartError> feed(std::string_view bytes);
  // The body ended: fails unless the final delimiter was seen.
  std::expected<void, MultipartError> finish();
  bool complete() const { return state_ == State::Done; }

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Data, Done };
  std::expected<bool, MultipartError> step();
  std::expected<bool, MultipartError> skip_preamble();
  std::expected<bool, MultipartError> read_delimiter_end();
  std::expected<bool, MultipartError> read_headers();
  std::expected<bool, MultipartError> read_data();

  std::string delimiter_;  // CRLF "--" boundary
  // Built once: part data is searched for the delimiter on every feed.
  std::boyer_moore_horspool_searcher<std::string::const_iterator> searcher_;
  MultipartHandler& handler_;
  MultipartLimits limits_;
  State state_ = State::Preamble;
  std::string pending_;
  std::size_t parts_ = 0;
  std::optional<MultipartError> failure_;
};

// The boundary named by a Content-Type of multipart/form-data; nothing for
// another type or a missing or unusable boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// Reads a part's header block ("Name: value" lines, CRLF separated).
std::expected<MultipartPart, MultipartError> parse_part_headers(std::string_view block);

}  // namespace dravik::server::web::http
