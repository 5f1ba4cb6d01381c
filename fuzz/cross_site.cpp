// The rule for cookie-carrying requests: safe methods always pass, an
// unsafe one needs Sec-Fetch-Site: same-origin or an Origin naming this
// listener (letter case and the default port aside), and an origin that
// names a longer host never passes. Input: a byte of which headers are
// present, then method, Host, Origin and Sec-Fetch-Site lines.

#include <algorithm>
#include <optional>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "server/web/guard/cross_site.hpp"

namespace web = dravik::server::web;
using dravik::fuzz::check;
using dravik::fuzz::take_line;

namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned present = data[0];
  std::string_view rest = dravik::fuzz::as_text(data + 1, size - 1);
  const std::string_view method = take_line(rest);
  const std::string_view host_line = take_line(rest);
  const std::string_view origin_line = take_line(rest);
  const std::string_view fetch_line = take_line(rest);

  web::guard::CrossSiteFacts facts{.method = method, .scheme = web::guard::kListenerScheme};
  if (present & 1) facts.host = host_line;
  if (present & 2) facts.origin = origin_line;
  if (present & 4) facts.fetch_site = fetch_line;
  const bool allowed = web::guard::cookie_request_allowed(facts);

  const bool safe = method == "GET" || method == "HEAD" || method == "OPTIONS";
  if (safe) check(allowed, "safe methods always pass");
  if (!safe && !facts.origin && !facts.fetch_site) check(!allowed, "an unsafe request without either header is refused");

  // Letter case never matters.
  const std::string origin_upper = upper(origin_line);
  const std::string fetch_upper = upper(fetch_line);
  web::guard::CrossSiteFacts shouted = facts;
  if (facts.origin) shouted.origin = origin_upper;
  if (facts.fetch_site) shouted.fetch_site = fetch_upper;
  check(web::guard::cookie_request_allowed(shouted) == allowed, "letter case in the headers changes nothing");

  if (safe || !facts.host) return 0;
  const std::string_view host = trim_blanks(host_line);
  web::guard::CrossSiteFacts own{.method = method, .scheme = web::guard::kListenerScheme, .host = host_line};
  const std::string own_origin = "http://" + std::string(host);
  own.origin = own_origin;
  if (!host.empty()) check(web::guard::cookie_request_allowed(own), "the listener's own origin passes");
  const std::string longer = own_origin + ".attacker.example";
  own.origin = longer;
  check(!web::guard::cookie_request_allowed(own), "an origin naming a longer host is refused");
  const std::string other_scheme = "https://" + std::string(host);
  own.origin = other_scheme;
  check(!web::guard::cookie_request_allowed(own), "another scheme is refused");
  return 0;
}
