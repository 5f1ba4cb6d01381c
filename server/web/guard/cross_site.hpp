#pragma once

#include <optional>
#include <string_view>

namespace dravik::server::web::guard {

inline constexpr std::string_view kCrossSiteRefusedMessage = "Cross-site request refused";
// The admin listener speaks plain HTTP: a request's own origin is http://<Host>.
inline constexpr std::string_view kListenerScheme = "http";

// What a request says about where it was sent from; absent headers are empty.
struct CrossSiteFacts {
  std::string_view method;
  std::string_view scheme;
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> fetch_site;
};

// Whether a request carrying only the session cookie may act. A browser
// sends cookies with forms posted from any site (and from any port of this
// host), so a method that changes things needs proof it came from the
// panel's own page: an Origin equal to scheme://Host (letter case and a
// default port aside), or Sec-Fetch-Site: same-origin. GET, HEAD and
// OPTIONS change nothing and always pass.
bool cookie_request_allowed(const CrossSiteFacts& facts);

}  // namespace dravik::server::web::guard
