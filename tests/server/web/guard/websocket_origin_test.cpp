/*
 * Runs a table of Origin header values through websocket_origin_allowed with one fixed pair of
 * panel ports and compares each verdict with the expected one. The rows share no state, so their
 * order is free and a new one can go anywhere. Since the function gets only the origin and the
 * ports, the verdict for a public name turns on its port, while numeric hosts are judged by the
 * address they spell.
 */
#include "server/web/guard/websocket_origin.hpp"

#include <gtest/gtest.h>

namespace dravik::server::web {

using namespace dravik::server::web::guard;
namespace {

TEST(WebSocketOrigin, AdmitsSameSiteLocalAndDesktopOriginsOnly) {
  // Two ports that differ from each other and from 80 and 443, so each accepted port has a row of
  // its own: on panel.example.com 3000 and 8443 pass, 8080 does not.
  const PanelPorts ports{.web_port = 3000, .public_port = 8443};
  struct Case {
    // nullopt stands for a request without the header, which is a different input from a present
    // but empty one; both are expected to pass.
    std::optional<std::string_view> origin;
    bool allowed;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"", true},
      {"   ", true},
      {"null", true},
      {"tauri://localhost", true},
      {"http://tauri.localhost", true},
      {"tauri://anything/else", true},
      {"https://evil.example\x01", true},  // not header text: as if absent
      {"https://evil.example:9\xC3\xA9", true},
      {"https://panel.example.com", true},
      {"https://panel.example.com:8080", false},
      {"https://panel.example.com:3000", true},
      {"https://panel.example.com:8443", true},
      {"http://panel.example.com:80", true},
      {"https://panel.example.com:443", true},
      {"  HTTPS://Panel.Example.com:3000  ", true},
      {"\tHTTP://LOCALHOST:5173", true},
      {"http://192.168.1.5:5173", true},
      {"http://10.0.0.2:5173", true},
      {"http://172.20.1.1:5173", true},
      {"http://172.16.0.1:5173", true},
      {"http://172.31.0.1:5173", true},
      {"http://172.032.0.1:5173", true},  // octal 032 is 26, as browsers read it
      {"http://172.016.0.1:5173", false},  // 172.14.0.1
      {"http://127.1:5173", true},
      {"http://0x7f.0.0.1:5173", true},
      {"http://0177.0.0.1:5173", true},
      {"http://2130706433:5173", true},
      {"http://0xac100001:5173", true},  // 172.16.0.1
      {"http://192.168.0.1.:5173", true},
      {"http://10.0.0.256:5173", false},
      {"http://1.2.3.4.5:5173", false},
      {"http://10.0.0.1.example", true},  // a name, no explicit port
      {"http://10.0.0.1.example:8080", true},  // a plain prefix test on a name, as before
      {"http://192.168.0.1x.example:5173", true},
      {"http://8.8.8.8.example:5173", false},
      {"http://0x:5173", false},  // 0.0.0.0
      {"http://10.0.09.1:5173", false},  // 09 is no octal number: no address, and no URL
      {"http://1O.0.0.1:5173", false},
      {"http://172.32.0.1:5173", false},
      {"http://172.15.0.1:5173", false},
      {"http://172.x.0.1:5173", false},
      {"http://127.0.0.1:5173", true},
      {"http://[::1]:5173", true},
      {"http://[0:0::1]:5173", true},
      {"http://[::2]:5173", false},
      {"http://localhost.evil.example:5173", false},
      {"not a url", false},
      {"mailto:someone", false},
      {"file:///etc/passwd", false},
      {"http://panel.example.com:99999", false},
      {"http://panel.example.com:", true},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT, so one wrong row does not hide those after it; the printed origin
    // tells which row failed.
    EXPECT_EQ(websocket_origin_allowed(c.origin, ports), c.allowed) << (c.origin ? *c.origin : "<none>");
  }
}

}  // namespace
}  // namespace dravik::server::web
