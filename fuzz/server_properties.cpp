// server.properties: the line-keeping reader and its edits, and the forced
// network settings, after which the game (Java's rules) reads exactly the
// panel's port and address (in a container: the image's port and no
// address). Input: a key line, a value line, then the file's
// text.

#include <string>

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

constexpr std::int32_t kPort = 25570;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = dravik::fuzz::as_text(data, size);
  const std::string_view key = take_line(rest);
  const std::string_view value = take_line(rest);
  const std::string_view text = rest;

  auto properties = model::parse_server_properties(text);
  check(properties.index.size() == properties.pairs.size(), "every pair has its line");
  for (const auto& [name, line] : properties.index) check(line < properties.lines.size(), "pairs name real lines");
  check(model::parse_server_properties(model::join_text_lines(properties.lines)).pairs == properties.pairs,
        "the joined lines read back the same pairs");
  if (model::set_server_property(properties, key, value)) {
    check(properties.value(key) == value, "a set property reads back");
    // The reader trims values.
    auto reread = model::parse_server_properties(model::join_text_lines(properties.lines));
    check(reread.value(key) == dravik::core::text::trim(value), "a set property survives writing");
  }

  const std::string forced = process::force_network_properties(text, kPort);
  const auto forced_properties = model::parse_server_properties(forced);
  check(forced_properties.value("server-port") == std::to_string(kPort), "the forced port is read");
  check(forced_properties.value("server-ip") == process::kForcedServerIp, "the forced address is read");
  check(process::force_network_properties(forced, kPort) == forced, "forcing twice changes nothing more");
  // A file Java refuses (a malformed \u escape) is never written; any other gets exactly the pair.
  if (model::load_java_properties(text)) {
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
    check(game->find("server-ip") == game->end(), "the game reads no address in a container");
  }
  return 0;
}
