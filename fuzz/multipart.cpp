// multipart/form-data: the boundary of a Content-Type, and the streaming
// parser over the body. Input: a slice length byte, the Content-Type line,
// then the body. The parser must report the same parts, bytes and outcome
// whether the body comes whole or in slices.

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "server/web/http/multipart_reader.hpp"

namespace web = dravik::server::web;
using dravik::fuzz::check;

namespace {

constexpr std::string_view kFallbackBoundary = "boundary";
// Small limits so the limits' paths are reached by small inputs.
constexpr web::http::MultipartLimits kLimits{.max_header_bytes = 512, .max_parts = 16};

struct Recorder final : web::http::MultipartHandler {
  std::vector<web::http::MultipartPart> parts;
  std::vector<std::string> bodies;
  std::size_t ended = 0;

  std::expected<void, web::http::MultipartError> begin_part(const web::http::MultipartPart& part) override {
    check(parts.size() == ended, "a part begins only after the previous one ended");
    parts.push_back(part);
    bodies.emplace_back();
    return {};
  }
  std::expected<void, web::http::MultipartError> part_data(std::string_view bytes) override {
    check(parts.size() == ended + 1, "data belongs to an open part");
    bodies.back() += bytes;
    return {};
  }
  std::expected<void, web::http::MultipartError> end_part() override {
    check(parts.size() == ended + 1, "only an open part ends");
    ++ended;
    return {};
  }
};

struct Outcome {
  Recorder recorder;
  std::expected<void, web::http::MultipartError> result;
};

Outcome parse(std::string_view boundary, std::string_view body, std::size_t slice) {
  Outcome outcome;
  web::http::MultipartParser parser(boundary, outcome.recorder, kLimits);
  for (std::size_t at = 0; at < body.size(); at += slice) {
    outcome.result = parser.feed(body.substr(at, slice));
    if (!outcome.result) return outcome;
  }
  outcome.result = parser.finish();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t slice = std::size_t{data[0]} % 64 + 1;
  std::string_view rest = dravik::fuzz::as_text(data + 1, size - 1);
  const auto line_end = rest.find('\n');
  const std::string_view content_type = rest.substr(0, line_end);
  const std::string_view body = line_end == std::string_view::npos ? std::string_view{} : rest.substr(line_end + 1);

  const auto boundary = web::http::multipart_boundary(content_type);
  const std::string_view used = boundary ? std::string_view(*boundary) : kFallbackBoundary;
  if (boundary) check(!boundary->empty() && boundary->size() <= 70, "a boundary has 1 to 70 characters");

  (void)web::http::parse_part_headers(body);
  const Outcome whole = parse(used, body, std::max<std::size_t>(body.size(), 1));
  const Outcome sliced = parse(used, body, slice);
  check(whole.result == sliced.result, "slicing does not change the outcome");
  check(whole.recorder.parts == sliced.recorder.parts, "slicing does not change the parts");
  check(whole.recorder.bodies == sliced.recorder.bodies, "slicing does not change the part data");
  return 0;
}
