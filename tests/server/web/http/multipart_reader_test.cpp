/*
 * Checks that a push parser for multipart bodies reports the same parts however its input is
 * sliced, and that broken bodies end in a fixed error text. Data flows from feed() through the
 * parser to a handler, which is called with begin_part, part_data and end_part. finish() has to
 * follow the last slice, because only the end of input shows that the final delimiter is missing.
 * Recorder turns the calls into one string, so a whole parse is compared at once. The last test
 * covers the step before parsing, taking the boundary from a Content-Type value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/web/http/multipart_reader.hpp"

namespace dravik::tests {
namespace {

namespace web = server::web;

// Writes the events down as text; adjacent data slices are joined, so any
// split of the input must give the same record.
class Recorder final : public web::http::MultipartHandler {
 public:
  // An absent filename or content type is written as "-", so a plain field named title opens with
  // `<title|-|->`. An empty name stays empty, which is how a part without headers shows up as
  // `<|-|->`.
  std::expected<void, web::http::MultipartError> begin_part(const web::http::MultipartPart& part) override {
    record += "<" + part.name + "|" + part.filename.value_or("-") + "|" + part.content_type.value_or("-") + ">";
    return {};
  }
  // Nothing marks where one slice ends and the next begins. Adding a separator here would make the
  // record depend on the split and break the comparisons with kRecord.
  std::expected<void, web::http::MultipartError> part_data(std::string_view bytes) override {
    record.append(bytes);
    largest_slice = std::max(largest_slice, bytes.size());
    return {};
  }
  std::expected<void, web::http::MultipartError> end_part() override {
    record += "</>";
    return {};
  }

  std::string record;
  std::size_t largest_slice = 0;
};

// Feeds `body` in slices of `size` bytes; the record, or the error's text.
std::string parse_in_slices(std::string_view body, std::size_t size, web::http::MultipartLimits limits = {}) {
  Recorder recorder;
  // The recorder is declared first and so outlives the parser that reports to it.
  web::http::MultipartParser parser("XyZ", recorder, limits);
  // An empty body never enters this loop, so its outcome comes from finish() alone. substr()
  // shortens the last slice when fewer than `size` bytes remain.
  for (std::size_t at = 0; at < body.size(); at += size) {
    if (auto fed = parser.feed(body.substr(at, size)); !fed) return "error: " + fed.error().message;
  }
  if (auto done = parser.finish(); !done) return "error: " + done.error().message;
  return recorder.record;
}

// Each part holds a trap. The first has `--XyZ` in mid-line, which is data because no line break
// precedes it. The second carries a run of false starts of the delimiter, a line break and then
// `-`, `--`, `--X` or `--XyPK`, which the parser must give back as data. The third is empty and
// has both filename forms, and the fourth has no headers. Padding after the first boundary and a
// lower-case header name must be accepted too.
const std::string kForm =
    "preamble to ignore\r\n"
    "--XyZ  \t\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
    "line one\r\nline two with --XyZ inside\r\n"
    "--XyZ\r\n"
    "content-disposition: form-data; name=\"upload\"; filename=\"a \\\"b\\\".jar\"\r\n"
    "Content-Type: application/java-archive\r\n\r\n"
    "\r\n-\r\n--\r\n--X\r\n--XyPK\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"utf\"; filename=\"plain.txt\"; filename*=UTF-8''%C3%A9t%C3%A9.txt\r\n\r\n"
    "\r\n"
    "--XyZ\r\n\r\n"
    "no headers\r\n"
    "--XyZ--\r\nepilogue to ignore --XyZ\r\n";

// The line break before a delimiter belongs to the delimiter, so `no headers` ends without one and
// the utf part has no data at all. `filename*` wins over `filename`, with %C3%A9 decoded to the
// two bytes of one UTF-8 letter.
const std::string kRecord =
    "<title|-|->line one\r\nline two with --XyZ inside</>"
    "<upload|a \"b\".jar|application/java-archive>\r\n-\r\n--\r\n--X\r\n--XyPK</>"
    "<utf|\xC3\xA9t\xC3\xA9.txt|->" "</>"
    "<|-|->no headers</>";

TEST(MultipartParser, AnySplitOfTheBodyGivesTheSameParts) {
  for (std::size_t size = 1; size <= kForm.size(); ++size) {
    ASSERT_EQ(parse_in_slices(kForm, size), kRecord) << "slices of " << size;
  }
  // Two slices, split at every byte: each boundary is cut at every place.
  for (std::size_t cut = 0; cut <= kForm.size(); ++cut) {
    Recorder recorder;
    web::http::MultipartParser parser("XyZ", recorder);
    // At cut 0 this slice is empty, and at the last cut the second one is, so feeding nothing must
    // be harmless at either end.
    ASSERT_TRUE(parser.feed(std::string_view(kForm).substr(0, cut)).has_value());
    ASSERT_TRUE(parser.feed(std::string_view(kForm).substr(cut)).has_value());
    ASSERT_TRUE(parser.finish().has_value());
    ASSERT_EQ(recorder.record, kRecord) << "cut at " << cut;
  }
}

TEST(MultipartParser, DataLeavesAsItArrives) {
  // A 1 MiB part fed in 4 KiB slices is passed on slice by slice, never held.
  const std::string data(1024 * 1024, 'd');
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + data + "\r\n--XyZ--";
  Recorder recorder;
  web::http::MultipartParser parser("XyZ", recorder);
  for (std::size_t at = 0; at < body.size(); at += 4096) {
    ASSERT_TRUE(parser.feed(std::string_view(body).substr(at, 4096)).has_value());
  }
  ASSERT_TRUE(parser.finish().has_value());
  EXPECT_EQ(recorder.record, "<f|-|->" + data + "</>");
  // The allowance above 4096 is for a possible start of a delimiter held back from the previous
  // slice and passed on with the next. The delimiter with its line break, `\r\n--XyZ`, is 7 bytes
  // long. A parser that gathered the whole part would report a slice of 1048576 bytes here.
  EXPECT_LE(recorder.largest_slice, 4096U + 8);
}

TEST(MultipartParser, RefusesBrokenBodies) {
  struct Case {
    const char* why;
    std::string body;
    std::string expected;
  };
  // The expected texts rely on the limits set in the loop below: 128 header bytes and 2 parts. The
  // long header is 8 + 200 = 208 bytes, so it is refused even when its blank line never comes. The
  // third part is refused although the body is otherwise well formed.
  const Case cases[] = {
      {"no final delimiter", "--XyZ\r\n\r\nabc\r\n--XyZ\r\n\r\nmore",
       "error: the body ended before the final boundary"},
      {"cut inside the final delimiter", "--XyZ\r\n\r\nabc\r\n--Xy", "error: the body ended before the final boundary"},
      {"no delimiter at all", "just text", "error: the body ended before the final boundary"},
      {"empty body", "", "error: the body ended before the final boundary"},
      {"text after a delimiter", "--XyZ\r\n\r\nabc\r\n--XyZabc\r\n", "error: a boundary line holds more than the boundary"},
      {"header line without a colon", "--XyZ\r\nnonsense\r\n\r\nabc\r\n--XyZ--",
       "error: a part header line has no name"},
      {"not form-data", "--XyZ\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nabc\r\n--XyZ--",
       "error: a part is not form-data"},
      {"headers past the limit", "--XyZ\r\nX-Long: " + std::string(200, 'h') + "\r\n\r\nabc\r\n--XyZ--",
       "error: the headers of a part are too large"},
      {"unended headers past the limit", "--XyZ\r\nX-Long: " + std::string(200, 'h'),
       "error: the headers of a part are too large"},
      {"too many parts", "--XyZ\r\n\r\na\r\n--XyZ\r\n\r\nb\r\n--XyZ\r\n\r\nc\r\n--XyZ--", "error: more than 2 parts"},
  };
  for (const auto& c : cases) {
    // Slices of 7 bytes cut these bodies in the middle of boundaries and headers, so the errors
    // are also reached across calls to feed().
    EXPECT_EQ(parse_in_slices(c.body, 7, {.max_header_bytes = 128, .max_parts = 2}), c.expected) << c.why;
  }
}

TEST(MultipartParser, AHeaderBlockAtTheLimitPassesInAnySplit) {
  // 128 bytes of headers: their blank-line ending may arrive after the limit is reached.
  const std::string prefix = "Content-Disposition: form-data; name=\"";
  // The prefix takes 38 bytes and the closing quote 1, which leaves 89 for the name. The header
  // line is then exactly 128 bytes, not counting the line breaks after it.
  const std::string name(128 - prefix.size() - 1, 'n');
  const std::string body = "--XyZ\r\n" + prefix + name + "\"\r\n\r\nabc\r\n--XyZ--";
  for (std::size_t size = 1; size <= body.size(); ++size) {
    EXPECT_EQ(parse_in_slices(body, size, {.max_header_bytes = 128}), "<" + name + "|-|->abc</>") << "slices of " << size;
  }
}

TEST(MultipartParser, BoundaryPaddingHasOneOutcomeInAnySplit) {
  // Spaces after a boundary: up to 256 pass; the first byte that is not a
  // space, or the 257th space, decides, however the body arrives.
  const std::string spaces(300, ' ');
  // The two errors tell which byte decided. With 256 spaces and an `x`, the `x` is met within the
  // allowance and is the fault; with 257 spaces the line is given up before the `x` counts. In the
  // last case the body reads `\r\r\n`, so the first `\r` is not followed by `\n` and does not end
  // the line.
  const struct {
    std::string padding;
    std::string expected;
  } cases[] = {
      {spaces.substr(0, 256), "<|-|->abc</>"},
      {spaces.substr(0, 257), "error: a boundary line does not end"},
      {spaces.substr(0, 256) + "x", "error: a boundary line holds more than the boundary"},
      {spaces.substr(0, 257) + "x", "error: a boundary line does not end"},
      {spaces.substr(0, 100) + "x" + spaces, "error: a boundary line holds more than the boundary"},
      {spaces.substr(0, 255) + "\r", "error: a boundary line holds more than the boundary"},
  };
  for (const auto& c : cases) {
    const std::string body = "--XyZ" + c.padding + "\r\n\r\nabc\r\n--XyZ--";
    for (std::size_t size = 1; size <= body.size(); ++size) {
      ASSERT_EQ(parse_in_slices(body, size), c.expected) << c.padding.size() << " bytes, slices of " << size;
    }
  }
}

TEST(MultipartParser, HandlerRefusalStopsTheParse) {
  class Refusing final : public web::http::MultipartHandler {
   public:
    std::expected<void, web::http::MultipartError> begin_part(const web::http::MultipartPart&) override { return {}; }
    std::expected<void, web::http::MultipartError> part_data(std::string_view) override {
      return std::unexpected(web::http::MultipartError{web::http::MultipartError::Kind::TooLarge, "part too large"});
    }
    std::expected<void, web::http::MultipartError> end_part() override { return {}; }
  } refusing;
  web::http::MultipartParser parser("XyZ", refusing);
  // The 100 data bytes contain no start of a delimiter, so they reach part_data within this call
  // and the refusal comes back from the same feed().
  auto fed = parser.feed("--XyZ\r\n\r\n" + std::string(100, 'a'));
  ASSERT_FALSE(fed.has_value());
  EXPECT_EQ(fed.error(), (web::http::MultipartError{web::http::MultipartError::Kind::TooLarge, "part too large"}));
  // These bytes would end the body properly. Failing here shows that a refusal is final and that
  // the parser does not resume with later input.
  EXPECT_FALSE(parser.feed("\r\n--XyZ--").has_value());
  EXPECT_FALSE(parser.finish().has_value());
}

TEST(MultipartBoundary, ComesFromAFormDataContentType) {
  struct Case {
    const char* content_type;
    std::optional<std::string> boundary;
  };
  // The media type and the parameter name match in any letter case, other parameters may come
  // first, and a quoted value may contain a semicolon. An empty boundary counts as none.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=----x", "----x"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web::http::multipart_boundary(c.content_type), c.boundary) << c.content_type;
  }
  // One character more than the 70 that the multipart format allows for a boundary.
  const std::string too_long = "multipart/form-data; boundary=" + std::string(71, 'b');
  EXPECT_EQ(web::http::multipart_boundary(too_long), std::nullopt);
}

}  // namespace
}  // namespace dravik::tests
