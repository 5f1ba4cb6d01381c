// Finding the session token in a request's header values: the first line is
// the Authorization value (absent when empty), every further line a Cookie
// header.

#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "server/web/guard/session_token_source.hpp"

namespace web = dravik::server::web;
using dravik::fuzz::check;

// Splits the input into header values, asks for the session token once, then works out the
// expected answer from bearer_token and find_cookie alone. A bearer token must win whatever the
// cookies hold; without one the result must equal the cookie lookup, even when that finds nothing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = dravik::fuzz::as_text(data, size);
  std::vector<std::string_view> lines;
  while (true) {
    const auto end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    // The test comes after the push, so even empty input leaves one line and front() and begin() +
    // 1 below stay valid. An input of "a\n" gives two lines, the second empty.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::optional<std::string_view> authorization;
  if (!lines.front().empty()) authorization = lines.front();
  const std::span<const std::string_view> cookies(lines.begin() + 1, lines.end());

  const auto token = web::guard::find_session_token_in_headers(authorization, cookies, "dravik_session");
  if (auto bearer = authorization ? web::guard::bearer_token(*authorization) : std::nullopt) {
    check(token == bearer, "a bearer token is final");
    check(!bearer->empty(), "a bearer token is not blank");
  } else {
    check(token == web::guard::find_cookie(cookies, "dravik_session"), "without a bearer token the cookie counts");
  }
  if (auto cookie = web::guard::find_cookie(cookies, "dravik_session")) {
    check(cookie->find(';') == std::string::npos, "a cookie value holds no separator");
    check(!cookie->starts_with(' ') && !cookie->ends_with(' '), "a cookie value is trimmed");
  }
  return 0;
}
