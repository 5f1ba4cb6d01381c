// What launchers send without signing in: the Host header's split and port,
// the wake-up body and a max-players value. Nothing crashes; a port number
// prints back to the digits it was read from; a split's pieces lie inside
// the host; an accepted wake-up body holds a port in range.

#include <charconv>
#include <string>

#include "core/json/strict_reader.hpp"
#include "fuzz/fuzz_check.hpp"
#include "server/services/resolver/host_parts.hpp"
#include "server/web/controllers/launcher/max_players.hpp"
#include "server/web/controllers/launcher/wakeup_request.hpp"

namespace resolver = dravik::server::services::resolver;
namespace launcher = dravik::server::web::controllers::launcher;
using dravik::fuzz::check;

namespace {

bool inside(std::string_view whole, std::string_view part) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = dravik::fuzz::as_text(data, size);
  const auto parts = resolver::split_host(input);
  check(inside(input, parts.name) && (!parts.port || inside(input, *parts.port)), "host pieces lie inside the host");
  if (auto port = resolver::parse_port_number(input)) {
    std::string_view digits = input;
    if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    const std::string printed = std::to_string(*port < 0 ? -static_cast<std::int64_t>(*port) : *port);
    check(printed == digits || (*port == 0 && digits == "0"), "a port number prints back to its digits");
  }
  (void)launcher::parse_max_players(input);
  if (auto request = dravik::core::json::read_text(input, launcher::read_wakeup_request)) {
    check(!request->port || *request->port <= 65535, "a wake-up port is in range");
  }
  return 0;
}
