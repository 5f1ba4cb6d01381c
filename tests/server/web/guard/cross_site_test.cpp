/*
 * Runs cookie_request_allowed over a table of request facts, each row with the answer it must
 * give. The rows read as method, scheme, Host, Origin and fetch site. GET, HEAD and OPTIONS pass
 * without proof of origin; the other methods tried need a same-origin fetch or an Origin that
 * matches scheme and Host.
 */
#include "server/web/guard/cross_site.hpp"

#include <gtest/gtest.h>

namespace dravik::tests {
namespace {

using server::web::guard::CrossSiteFacts;
using server::web::guard::cookie_request_allowed;

TEST(CrossSiteTest, ChangesNeedProofOfTheOwnOrigin) {
  struct Case {
    const char* what;
    CrossSiteFacts facts;
    bool allowed;
  };
  // An absent header is not the same as an empty one, so it gets its own value.
  const std::optional<std::string_view> none;
  const std::string_view host = "127.0.0.1:8080";
  const Case cases[] = {
      {"GET from anywhere", {"GET", "http", host, "https://evil.example", "cross-site"}, true},
      {"HEAD without headers", {"HEAD", "http", host, none, none}, true},
      {"OPTIONS", {"OPTIONS", "http", host, "https://evil.example", none}, true},
      {"POST from the own origin", {"POST", "http", host, "http://127.0.0.1:8080", none}, true},
      {"letter case of the origin", {"PUT", "http", "Panel.Example:8080", "HTTP://panel.example:8080", none}, true},
      {"default port named on one side", {"DELETE", "http", "panel.example", "http://panel.example:80", none}, true},
      {"same-origin fetch", {"POST", "http", host, none, "same-origin"}, true},
      {"same-origin beats a null origin", {"POST", "http", host, "null", "same-origin"}, true},
      {"POST without Origin", {"POST", "http", host, none, none}, false},
      {"null Origin", {"POST", "http", host, "null", none}, false},
      {"another port of the host", {"POST", "http", host, "http://127.0.0.1:8123", none}, false},
      {"another scheme", {"POST", "http", host, "https://127.0.0.1:8080", none}, false},
      {"another host", {"POST", "http", host, "http://evil.example", none}, false},
      {"origin with a path", {"POST", "http", host, "http://127.0.0.1:8080/", none}, false},
      {"own origin as a prefix", {"POST", "http", host, "http://127.0.0.1:80801", none}, false},
      {"no Host", {"POST", "http", none, "http://127.0.0.1:8080", none}, false},
      {"empty Host and bare scheme", {"POST", "http", "", "http://", none}, false},
      {"same-site is not same-origin", {"POST", "http", host, none, "same-site"}, false},
      {"cross-site", {"PATCH", "http", host, none, "cross-site"}, false},
      {"none (typed address)", {"POST", "http", host, none, "none"}, false},
      {"lower-case method is not GET", {"get", "http", host, none, none}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(cookie_request_allowed(c.facts), c.allowed) << c.what;
}

}  // namespace
}  // namespace dravik::tests
