// Strict JSON reading: the full and the partial parser never crash, agree on
// whether the text is JSON, and a value read back from its own compact text
// is the same value.

#include <nlohmann/json.hpp>

#include "core/json/nlohmann_bridge.hpp"
#include "core/json/parser.hpp"
#include "core/json/writer.hpp"
#include "fuzz/fuzz_check.hpp"

namespace json = dravik::core::json;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = dravik::fuzz::as_text(data, size);
  const auto partial = json::parse_partial(text);
  auto document = json::parse(text);
  check(document.has_value() == !partial.syntax_error().has_value(), "parse and parse_partial agree");
  if (!document) return 0;
  auto value = json::to_nlohmann(document->root());
  check(value.has_value(), "a parsed tree converts");
  const std::string compact = json::to_compact(*value);
  auto again = json::parse(compact);
  check(again.has_value(), "compact text parses");
  auto value_again = json::to_nlohmann(again->root());
  check(value_again.has_value() && *value_again == *value, "compact text reads back the same value");
  return 0;
}
