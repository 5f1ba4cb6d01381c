// A redirect's Location against the URL that answered, and the request then
// sent: a resolved URL is always http(s) with a host and resolves to itself
// again; the adapted request only ever turns into a GET without a body,
// keeps the other headers in order, and never carries credentials to
// another origin. Input: a byte picking the method and status, then the
// base URL, the Location and header lines ("name:value").

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <string>

#include "core/net/redirects.hpp"
#include "core/text/case.hpp"
#include "fuzz/fuzz_check.hpp"

namespace net = dravik::core::net;
using dravik::core::text::ascii_iequals;
using dravik::fuzz::check;
using dravik::fuzz::take_line;

namespace {

constexpr std::array<std::string_view, 4> kMethods{"GET", "HEAD", "POST", "PUT"};
constexpr std::array<int, 6> kStatuses{301, 302, 303, 307, 308, 200};
constexpr std::string_view kFallbackBase = "https://example.org/a/b?c=d";

bool named(const net::HttpHeader& header, std::initializer_list<std::string_view> names) {
  return std::ranges::any_of(names, [&header](std::string_view name) {
    return ascii_iequals(header.name, name);
  });
}

bool same_origin(boost::urls::url_view a, boost::urls::url_view b) {
  return ascii_iequals(a.scheme(), b.scheme()) && ascii_iequals(a.encoded_host(), b.encoded_host()) &&
         a.port() == b.port();
}

// Whether `kept` is `all` with some entries removed, order unchanged.
bool is_subsequence(const std::vector<net::HttpHeader>& kept, const std::vector<net::HttpHeader>& all) {
  auto it = all.begin();
  for (const auto& header : kept) {
    it = std::find(it, all.end(), header);
    if (it == all.end()) return false;
    ++it;
  }
  return true;
}

void check_adapted(const net::HttpRequest& original, int status, boost::urls::url_view from,
                   boost::urls::url_view next) {
  net::HttpRequest adapted = original;
  net::adapt_for_redirect(adapted, status, from, next);
  check(adapted.method == original.method || adapted.method == "GET", "a method only ever turns into GET");
  check(adapted.url == original.url && adapted.trust == original.trust, "the URL and trust are left alone");
  check(adapted.body == original.body || adapted.body.empty(), "a body is kept or dropped, never changed");
  check(is_subsequence(adapted.headers, original.headers), "headers are only removed, in order");
  if (status == 307 || status == 308) {
    check(adapted.method == original.method && adapted.body == original.body, "307 and 308 keep method and body");
  }
  // A GET answered with 303 is sent again as a GET, still without its body.
  const bool turned = adapted.method != original.method || adapted.body != original.body;
  if (turned) {
    check(adapted.method == "GET" && adapted.body.empty(), "a request turned into GET has no body");
    check(std::ranges::none_of(adapted.headers,
                               [](const auto& h) {
                                 return named(h, {"Content-Type", "Content-Length", "Content-Encoding",
                                                  "Transfer-Encoding"});
                               }),
          "a request turned into GET describes no body");
  }
  const bool credentials_kept = std::ranges::any_of(
      adapted.headers, [](const auto& h) { return named(h, {"Authorization", "Cookie", "Proxy-Authorization"}); });
  if (!same_origin(from, next)) check(!credentials_kept, "credentials never reach another origin");
  if (same_origin(from, next) && !turned) {
    check(adapted.headers == original.headers, "a same-origin redirect keeping the method keeps every header");
  }
  net::HttpRequest twice = adapted;
  net::adapt_for_redirect(twice, status, from, next);
  check(twice.method == adapted.method && twice.body == adapted.body && twice.headers == adapted.headers,
        "adapting twice changes nothing more");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned pick = data[0];
  std::string_view rest = dravik::fuzz::as_text(data + 1, size - 1);
  const std::string_view base_line = take_line(rest);
  const std::string_view location = take_line(rest);

  auto parsed_base = boost::urls::parse_uri(base_line);
  if (!parsed_base) parsed_base = boost::urls::parse_uri(kFallbackBase);
  const boost::urls::url_view base = *parsed_base;

  const int status = kStatuses[(pick >> 2) % kStatuses.size()];
  check(net::is_redirect_status(status) == (status != 200), "the followed statuses are the 3xx redirects");

  const auto next = net::resolve_location(base, location);
  if (!next) {
    check(!next.error().empty(), "a refusal carries a sentence");
    return 0;
  }
  check(ascii_iequals(next->scheme(), "http") || ascii_iequals(next->scheme(), "https"),
        "a resolved Location is http or https");
  check(next->has_authority() && !next->encoded_host().empty(), "a resolved Location names a host");
  check(boost::urls::parse_uri(next->buffer()).has_value(), "a resolved Location is an absolute URL");

  const auto again = net::resolve_location(base, next->buffer());
  check(again.has_value() && again->buffer() == next->buffer(), "a resolved Location resolves to itself");

  net::HttpRequest request{.method = std::string(kMethods[pick % kMethods.size()]),
                           .url = std::string(base.buffer()), .body = "payload"};
  while (!rest.empty()) {
    const std::string_view line = take_line(rest);
    const auto colon = line.find(':');
    request.headers.push_back({std::string(line.substr(0, colon)),
                               colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1))});
  }
  check_adapted(request, status, base, *next);
  check_adapted(request, status, base, base);
  return 0;
}
