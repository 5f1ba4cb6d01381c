// The console's Origin rule on any header value: it never fails, letter case
// and surrounding blanks change nothing, and an origin with no explicit
// port, or one of the panel's ports, always passes when it parses at all.
// On a port taken from the input's first bytes: a public host passes only
// on the panel's or the standard ports, a loopback or private one on any.

#include <array>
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

  if (size < 2) return 0;
  const unsigned port = (unsigned{data[0]} << 8) | data[1];
  const std::string suffix = ":" + std::to_string(port);
  const bool panel_or_standard = port == 3000 || port == 8443 || port == 80 || port == 443;
  check(web::websocket_origin_allowed("https://attacker.example" + suffix, ports) == panel_or_standard,
        "a public host passes only on the panel's or the standard ports");
  check(!web::websocket_origin_allowed("http://172.32.0.1" + suffix, ports) || panel_or_standard,
        "an address outside the private ranges is a public host");
  for (const std::string_view local : std::array<std::string_view, 5>{
           "http://localhost", "http://127.0.0.1", "http://[::1]", "http://192.168.1.2", "http://0x7f.0.0.1"}) {
    check(web::websocket_origin_allowed(std::string(local) + suffix, ports), "a local host passes on any port");
  }
  return 0;
}
