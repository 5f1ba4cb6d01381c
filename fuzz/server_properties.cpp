// server.properties: the line-keeping reader and its edits, and the forced
// network settings, after which the game (Java's rules) reads exactly the
// panel's port and address (in a container: the image's port and no
// address). Input: a key line, a value line, then the file's
// text.

#include <algorithm>
#include <string>
#include <vector>

#include "core/model/java_properties.hpp"
#include "core/model/server_properties.hpp"
#include "core/text/whitespace.hpp"
#include "fuzz/fuzz_check.hpp"
#include "server/process/network_properties.hpp"

namespace model = dravik::core::model;
namespace process = dravik::server::process;
using dravik::fuzz::check;
using dravik::fuzz::take_line;

namespace {

// Takes one text through the line-keeping parser, an edit and the forced network settings, and
// compares each result with a second way of reading it. The edit touches only the parsed object;
// forcing starts again from the unedited text, once with the default placement and once for a
// container. Java's reader then judges both forced files, but only when it accepts the original
// text.
constexpr std::int32_t kPort = 25570;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = dravik::fuzz::as_text(data, size);
  const std::string_view key = take_line(rest);
  const std::string_view value = take_line(rest);
  const std::string_view text = rest;

  auto properties = model::parse_server_properties(text);
  // With 100 bytes of text in 4 lines the bound is 100 + 8 * 5 + 64 = 204 bytes.
  check(properties.footprint_bytes() <= text.size() + 8 * (properties.line_count() + 1) + 64,
        "the text is kept once with a record per line");
  std::vector<model::PropertyEntry> entries(properties.entries().begin(), properties.entries().end());
  for (const auto& entry : entries) {
    check(entry.line < properties.line_count(), "entries name real lines");
    check(properties.entry(entry.line) == entry, "an entry is its line's");
    check(properties.value(entry.key).has_value(), "every key has a value");
  }
  // The key line may name no key of the text; the scan and the parser must then agree that it is
  // absent.
  check(model::last_property_value(text, key) == properties.value(key), "a scan of the text finds the parsed value");
  const auto reread_entries = model::parse_server_properties(properties.text());
  check(std::ranges::equal(reread_entries.entries(), entries), "the joined lines read back the same entries");
  // An edit may be refused, and then neither read-back below applies.
  if (model::set_server_property(properties, key, value)) {
    check(properties.value(key) == value, "a set property reads back");
    // The reader trims values.
    auto reread = model::parse_server_properties(properties.text());
    // A value line of " 5 " is held untrimmed in the edited object but comes back from the written
    // text as "5", so this side is trimmed before comparing.
    check(reread.value(key) == dravik::core::text::trim(value), "a set property survives writing");
  }

  const std::string forced = process::force_network_properties(text, kPort);
  const auto forced_properties = model::parse_server_properties(forced);
  check(forced_properties.value("server-port") == std::to_string(kPort), "the forced port is read");
  check(forced_properties.value("server-ip") == process::kForcedServerIp, "the forced address is read");
  // The whole text is compared, so a second pass may neither add another pair nor move a line.
  check(process::force_network_properties(forced, kPort) == forced, "forcing twice changes nothing more");
  // A file Java refuses (a malformed \u escape) is never written; any other gets exactly the pair.
  if (model::load_java_properties(text)) {
    // The condition above loads the original text, not the forced one, so a forced file that no
    // longer loads fails the next check instead of being skipped.
    const auto game = model::load_java_properties(forced);
    check(game.has_value(), "the game can load the forced file");
    check(game->find("server-port") != game->end() && game->at("server-port") == std::to_string(kPort),
          "the game reads the forced port");
    check(game->find("server-ip") != game->end() && game->at("server-ip") == process::kForcedServerIp,
          "the game reads the forced address");
  }

  const auto container = process::ServerPlacement::container;
  const std::string boxed = process::force_network_properties(text, kPort, container);
  check(process::force_network_properties(boxed, kPort, container) == boxed,
        "forcing the container form twice changes nothing more");
  if (model::load_java_properties(text)) {
    const auto game = model::load_java_properties(boxed);
    check(game.has_value(), "the game can load the container form");
    check(game->find("server-port") != game->end() &&
              game->at("server-port") == std::to_string(process::kContainerGamePort),
          "the game reads the container's port");
    // The key itself must be gone: a server-ip left with an empty value would fail here.
    check(game->find("server-ip") == game->end(), "the game reads no address in a container");
  }
  return 0;
}
