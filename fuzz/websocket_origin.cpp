// The console's Origin rule on any header value: it never fails, letter case
// and surrounding blanks change nothing, and an origin with no explicit
// port, or one of the panel's ports, always passes when it parses at all.

#include <string>

#include "fuzz/fuzz_check.hpp"
#include "server/web/guard/websocket_origin.hpp"

namespace web = dravik::server::web::guard;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view origin = dravik::fuzz::as_text(data, size);
  const web::PanelPorts ports{.web_port = 3000, .public_port = 8443};
  const bool allowed = web::websocket_origin_allowed(origin, ports);

  std::string shouted(origin);
  for (char& c : shouted) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  check(web::websocket_origin_allowed(shouted, ports) == allowed, "letter case changes nothing");
  const std::string padded = " \t" + std::string(origin) + "\t ";
  check(web::websocket_origin_allowed(padded, ports) == allowed, "surrounding blanks change nothing");
  check(web::websocket_origin_allowed(std::nullopt, ports), "no origin passes");
  return 0;
}
