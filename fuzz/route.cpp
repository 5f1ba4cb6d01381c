// Routing text: route patterns, request targets, path segments and percent
// decoding.

#include "fuzz/fuzz_check.hpp"
#include "server/web/routing/route_pattern.hpp"

namespace web = dravik::server::web;
using dravik::fuzz::check;

// Puts one text through three separate checks: as a route pattern, as a request target whose path
// is split and each segment decoded, and as plain text to decode. The first two check segments
// only when parsing yields them; the last runs on every input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = dravik::fuzz::as_text(data, size);
  if (auto segments = web::routing::parse_route_pattern(text)) {
    for (std::size_t i = 0; i < segments->size(); ++i) {
      const auto& segment = (*segments)[i];
      // In a pattern of three segments, a Rest segment passes only at index 2.
      if (segment.kind == web::routing::PatternSegment::Kind::Rest) check(i + 1 == segments->size(), "a rest segment is last");
      if (segment.kind != web::routing::PatternSegment::Kind::Literal) check(!segment.text.empty(), "parameters have names");
    }
  }
  const auto target = web::routing::split_target(text);
  if (target.path) {
    for (const auto segment : web::routing::split_path(*target.path)) {
      check(segment.find('/') == std::string_view::npos, "a segment holds no slash");
      (void)web::routing::percent_decode(segment);
    }
  }
  const std::string decoded = web::routing::percent_decode(text);
  // An escape such as %41 is three characters for one byte, so decoding can only shorten the text.
  check(decoded.size() <= text.size(), "decoding never grows the text");
  if (text.find('%') == std::string_view::npos) check(decoded == text, "text without escapes stays");
  return 0;
}
