// The check before every hop of a fetch, on any absolute URL: under the
// trusted-hosts policy a URL passes only when the host rule passes it (and
// then the open policy passes it too); under the open policy exactly the
// http(s) URLs with a host pass; a refusal names the URL and its kind.

#include <algorithm>
#include <boost/url/parse.hpp>
#include <string>

#include "core/net/hop_check.hpp"
#include "core/net/trusted_hosts.hpp"
#include "core/text/case.hpp"
#include "fuzz/fuzz_check.hpp"

namespace net = dravik::core::net;
using dravik::core::text::ascii_lower;
using dravik::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = boost::urls::parse_uri(dravik::fuzz::as_text(data, size));
  if (!parsed) return 0;
  const boost::urls::url_view url = *parsed;

  const auto open = net::check_hop_url(url, net::TrustPolicy::Any);
  const std::string scheme = ascii_lower(url.scheme());
  const bool fetchable = (scheme == "http" || scheme == "https") && !url.encoded_host().empty();
  check(!open == fetchable, "the open policy passes exactly the http(s) URLs with a host");
  if (open) {
    check(open->kind == net::HttpErrorKind::InvalidRequest, "the open policy refuses as an invalid request");
    check(open->url == url.buffer() && !open->message.empty(), "a refusal names the URL in a sentence");
  }

  const auto strict = net::check_hop_url(url, net::TrustPolicy::TrustedHostsOnly);
  if (strict) {
    check(strict->kind == net::HttpErrorKind::UntrustedUrl, "the trusted policy refuses as untrusted");
    check(strict->url == url.buffer() && !strict->message.empty(), "a refusal names the URL in a sentence");
    return 0;
  }
  check(net::is_trusted_download_url(url), "a URL passing the trusted policy passes the host rule");
  check(!open, "a URL passing the trusted policy passes the open one");
  check(scheme == "https" && url.host_type() == boost::urls::host_type::name,
        "a URL passing the trusted policy is https on a named host");
  return 0;
}
