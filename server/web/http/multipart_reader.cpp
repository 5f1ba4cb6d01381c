/*
 * Parses a multipart/form-data body that arrives in slices and reports it to a MultipartHandler
 * part by part. multipart_boundary takes the boundary from the Content-Type; the parser built with
 * it appends each slice to pending_ and lets step run the current state until more bytes are
 * needed. From Preamble the state goes to AfterDelimiter, then through Headers and Data and back
 * for each part, until a closing delimiter leads to Done. Bytes a state has used up leave
 * pending_, so the next state starts at its first byte. The first error stays in failure_ and
 * answers later calls of feed and finish.
 */
#include "server/web/http/multipart_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/text/case.hpp"
#include "core/text/whitespace.hpp"
#include "server/web/routing/route_pattern.hpp"

namespace dravik::server::web::http {

using namespace dravik::server::web::routing;

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";
// Spaces or tabs allowed after a delimiter before its line ends.
constexpr std::size_t kMaxDelimiterPadding = 256;
// Checked in multipart_boundary; it also bounds the tail the parser holds back, which is one byte
// shorter than the delimiter.
constexpr std::size_t kMaxBoundaryLength = 70;

MultipartError malformed(std::string message) { return {MultipartError::Kind::Malformed, std::move(message)}; }

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "type/sub; a=b; c="d"" -> the lower-case value before the first ";" and
// the parameters with lower-case names; quoted values unescaped.
struct HeaderValue {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;

  // The first of several parameters with the same name wins, and null means there is none. The
  // pointer leads into params, so it must not outlive this object.
  const std::string* param(std::string_view name) const {
    for (const auto& [key, text] : params) {
      if (key == name) return &text;
    }
    return nullptr;
  }
};

// Walks the text from one semicolon to the next. For form-data; name="a;b"; filename=x the value
// is form-data, name is a;b and filename is x.
HeaderValue parse_header_value(std::string_view text) {
  HeaderValue parsed;
  const auto semicolon = text.find(';');
  parsed.value = core::text::ascii_lower(trim_ows(text.substr(0, semicolon)));
  std::size_t at = semicolon == std::string_view::npos ? text.size() : semicolon + 1;
  while (at < text.size()) {
    const auto equals = text.find('=', at);
    const auto next_semicolon = text.find(';', at);
    // A piece with no "=" before the next semicolon is skipped, so "a; b; c=d" yields only the
    // parameter c.
    if (equals == std::string_view::npos || equals > next_semicolon) {
      at = next_semicolon == std::string_view::npos ? text.size() : next_semicolon + 1;
      continue;
    }
    std::string name = core::text::ascii_lower(trim_ows(text.substr(at, equals - at)));
    std::size_t pos = equals + 1;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    std::string value;
    if (pos < text.size() && text[pos] == '"') {
      for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
        // The character after a backslash is taken as it is, so an escaped quote does not end the
        // value.
        if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
        value.push_back(text[pos]);
      }
      // The search starts at the closing quote, so semicolons inside the quotes do not split the
      // value; text between that quote and the next semicolon is dropped.
      const auto end = text.find(';', pos);
      at = end == std::string_view::npos ? text.size() : end + 1;
    } else {
      const auto end = text.find(';', pos);
      value = std::string(trim_ows(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos)));
      at = end == std::string_view::npos ? text.size() : end + 1;
    }
    parsed.params.emplace_back(std::move(name), std::move(value));
  }
  return parsed;
}

// RFC 5987 ext-value: charset'language'percent-encoded; UTF-8 only.
std::optional<std::string> decode_ext_value(std::string_view text) {
  const auto first = text.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // The language between the two quotes is ignored: utf-8'en'a%20b leaves a%20b to decode. When
  // nothing is returned, parse_part_headers falls back to the plain filename.
  if (core::text::ascii_lower(text.substr(0, first)) != "utf-8") return std::nullopt;
  return percent_decode(text.substr(second + 1));
}

}  // namespace

// Collects all header lines first, then picks out the ones the parser's users need. The block
// comes without its closing empty line; an empty block gives a part with an empty name and no
// headers.
std::expected<MultipartPart, MultipartError> parse_part_headers(std::string_view block) {
  MultipartPart part;
  while (!block.empty()) {
    const auto end = block.find(kCrlf);
    const std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + kCrlf.size());
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return std::unexpected(malformed("a part header line has no name"));
    }
    part.headers.emplace_back(core::text::ascii_lower(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
  }
  bool disposition_seen = false;
  for (const auto& [name, value] : part.headers) {
    if (name == "content-type" && !part.content_type) part.content_type = value;
    // Only the first Content-Disposition counts. A part without one is accepted and keeps its
    // empty name.
    if (name != "content-disposition" || disposition_seen) continue;
    disposition_seen = true;
    const HeaderValue disposition = parse_header_value(value);
    if (disposition.value != "form-data") return std::unexpected(malformed("a part is not form-data"));
    if (const auto* field = disposition.param("name")) part.name = *field;
    if (const auto* extended = disposition.param("filename*")) part.filename = decode_ext_value(*extended);
    if (!part.filename) {
      if (const auto* plain = disposition.param("filename")) part.filename = *plain;
    }
  }
  return part;
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const HeaderValue parsed = parse_header_value(content_type);
  if (parsed.value != "multipart/form-data") return std::nullopt;
  const std::string* boundary = parsed.param("boundary");
  // An empty boundary would reduce the delimiter to a line break and two dashes, which ordinary
  // part data may contain.
  if (boundary == nullptr || boundary->empty() || boundary->size() > kMaxBoundaryLength) return std::nullopt;
  if (boundary->find_first_of("\r\n") != std::string::npos) return std::nullopt;
  return *boundary;
}

// The searcher keeps iterators into delimiter_, so delimiter_ must stay declared before searcher_
// and must not change afterwards.
MultipartParser::MultipartParser(std::string_view boundary, MultipartHandler& handler, MultipartLimits limits)
    : delimiter_(fmt::format("\r\n--{}", boundary)),
      searcher_(std::as_const(delimiter_).begin(), std::as_const(delimiter_).end()),
      handler_(handler),
      limits_(limits) {
  // The first delimiter may open the body without a line break before it.
  pending_ = kCrlf;
}

// One call may pass through several states. With boundary abc, the body "--abc", two line breaks,
// "hi", a line break and "--abc--" in one slice gives begin_part with no headers, part_data with
// "hi", end_part, and then Done.
std::expected<void, MultipartError> MultipartParser::feed(std::string_view bytes) {
  if (failure_) return std::unexpected(*failure_);
  if (state_ == State::Done) return {};  // the epilogue is ignored
  pending_.append(bytes);
  for (;;) {
    auto progressed = step();
    if (!progressed) {
      failure_ = progressed.error();
      return std::unexpected(*failure_);
    }
    if (!*progressed) return {};
  }
}

std::expected<void, MultipartError> MultipartParser::finish() {
  if (failure_) return std::unexpected(*failure_);
  if (state_ != State::Done) {
    // Kept like a parse error, so bytes fed after a failed finish are refused as well.
    failure_ = malformed("the body ended before the final boundary");
    return std::unexpected(*failure_);
  }
  return {};
}

// True means the state changed and the rest of pending_ may already hold enough for the next one.
// False means to wait for more bytes, or that the body is done.
std::expected<bool, MultipartError> MultipartParser::step() {
  switch (state_) {
    case State::Preamble: return skip_preamble();
    case State::AfterDelimiter: return read_delimiter_end();
    case State::Headers: return read_headers();
    case State::Data: return read_data();
    case State::Done: pending_.clear(); return false;
  }
  return false;
}

std::expected<bool, MultipartError> MultipartParser::skip_preamble() {
  const auto found = pending_.find(delimiter_);
  if (found == std::string::npos) {
    // Only a tail that could still begin a delimiter is worth keeping.
    const std::size_t keep = std::min(pending_.size(), delimiter_.size() - 1);
    pending_.erase(0, pending_.size() - keep);
    return false;
  }
  pending_.erase(0, found + delimiter_.size());
  state_ = State::AfterDelimiter;
  return true;
}

std::expected<bool, MultipartError> MultipartParser::read_delimiter_end() {
  // A single byte could be the first dash of the closing "--" or the CR of a line break, so the
  // choice waits for two.
  if (pending_.size() < 2) return false;
  if (pending_.starts_with("--")) {
    state_ = State::Done;
    pending_.clear();
    return false;
  }
  const auto line_end = pending_.find(kCrlf);
  std::size_t padding = line_end == std::string::npos ? pending_.size() : line_end;
  // A lone CR at the end may be the start of the line break.
  if (line_end == std::string::npos && pending_.back() == '\r') --padding;
  // The padding is judged in the order its bytes come and only up to one past
  // its limit, whether or not the line end has come, so the outcome never
  // depends on how the body was sliced.
  const std::size_t judged = std::min(padding, kMaxDelimiterPadding + 1);
  if (!std::all_of(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(judged),
                   [](char c) { return c == ' ' || c == '\t'; })) {
    return std::unexpected(malformed("a boundary line holds more than the boundary"));
  }
  if (padding > kMaxDelimiterPadding) return std::unexpected(malformed("a boundary line does not end"));
  if (line_end == std::string::npos) return false;
  // Counted once the delimiter line is complete. The closing delimiter returned earlier and is not
  // counted, so exactly max_parts parts still pass.
  if (++parts_ > limits_.max_parts) {
    return std::unexpected(MultipartError{MultipartError::Kind::TooLarge,
                                          fmt::format("more than {} parts", limits_.max_parts)});
  }
  pending_.erase(0, line_end + kCrlf.size());
  state_ = State::Headers;
  return true;
}

std::expected<bool, MultipartError> MultipartParser::read_headers() {
  std::size_t block_end = 0;
  std::size_t skip = 0;
  if (pending_.starts_with(kCrlf)) {
    skip = kCrlf.size();  // a part without headers
  } else if (const auto found = pending_.find(kHeaderEnd); found != std::string::npos) {
    block_end = found;
    skip = found + kHeaderEnd.size();
  }
  // With a limit of 10, a block of 10 bytes and its 4-byte ending make 14. So 14 bytes without an
  // ending mean that the block is longer than 10.
  if (skip == 0) {
    // A block at the limit may still be waiting for the last bytes of its ending.
    if (pending_.size() >= limits_.max_header_bytes + kHeaderEnd.size()) {
      return std::unexpected(MultipartError{MultipartError::Kind::TooLarge, "the headers of a part are too large"});
    }
    return false;
  }
  // The ending may have come in the same slice as an oversized block, which the check for an
  // unfinished block does not see.
  if (block_end > limits_.max_header_bytes) {
    return std::unexpected(MultipartError{MultipartError::Kind::TooLarge, "the headers of a part are too large"});
  }
  auto part = parse_part_headers(std::string_view(pending_).substr(0, block_end));
  if (!part) return std::unexpected(part.error());
  // The part owns copies of its header text, so the block can go before the handler is called.
  pending_.erase(0, skip);
  if (auto begun = handler_.begin_part(*part); !begun) return std::unexpected(begun.error());
  state_ = State::Data;
  return true;
}

// Sends on what surely belongs to the part and holds back what might be a delimiter cut in two by
// the slicing.
std::expected<bool, MultipartError> MultipartParser::read_data() {
  const auto hit = std::search(pending_.begin(), pending_.end(), searcher_);
  if (hit == pending_.end()) {
    // Everything but a tail that could begin the delimiter is part data.
    const std::size_t keep = std::min(pending_.size(), delimiter_.size() - 1);
    // With boundary abc the delimiter has 7 bytes: of 100 pending bytes without a match, 94 go out
    // and 6 stay.
    const std::size_t ready = pending_.size() - keep;
    if (ready == 0) return false;
    if (auto sent = handler_.part_data(std::string_view(pending_).substr(0, ready)); !sent) {
      return std::unexpected(sent.error());
    }
    pending_.erase(0, ready);
    return false;
  }
  const auto found = static_cast<std::size_t>(hit - pending_.begin());
  if (found > 0) {
    // The handler gets a view into pending_, which is valid only during the call, because the
    // erase below moves the bytes.
    if (auto sent = handler_.part_data(std::string_view(pending_).substr(0, found)); !sent) {
      return std::unexpected(sent.error());
    }
  }
  // An empty part gets begin_part and end_part with no part_data between them.
  if (auto ended = handler_.end_part(); !ended) return std::unexpected(ended.error());
  pending_.erase(0, found + delimiter_.size());
  state_ = State::AfterDelimiter;
  return true;
}

}  // namespace dravik::server::web::http
