// Strict JSON reading: the full, the partial and the streamed parser never
// crash, agree on whether the text is JSON (and the streamed one on its
// message and on every element of a top-level array), and a value read back
// from its own compact text is the same value.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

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

  std::vector<nlohmann::json> streamed_items;
  const auto streamed = json::parse_streamed(std::string(text), {size + 1, size + 1}, [&](const json::Node& item) {
    if (item.intact()) streamed_items.push_back(json::to_nlohmann(item).value());
    return json::Status{};
  });
  check(streamed.has_value(), "a streamed read within its limits never stops early");
  const auto& syntax = partial.syntax_error();
  check(streamed->syntax_error().has_value() == syntax.has_value() &&
            (!syntax || streamed->syntax_error()->message == syntax->message),
        "the streamed read finds the same syntax error");
  if (partial.root().type() == json::Node::Type::Array && !syntax) {
    check(streamed_items.size() == partial.root().items().size(), "every element is handed over once");
    for (std::size_t i = 0; i < streamed_items.size(); ++i) {
      check(streamed_items[i] == json::to_nlohmann(partial.root().items()[i]).value(),
            "elements are handed over whole");
    }
  }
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
