// The download host rule on any text: the text and its parsed URL get the
// same answer, letter case changes nothing, a trusted URL is https on a
// listed host (or one of its subdomains), and any other scheme, another
// port or a longer host made from it is refused.

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <string>

#include "core/net/trusted_hosts.hpp"
#include "core/text/case.hpp"
#include "fuzz/fuzz_check.hpp"

namespace net = dravik::core::net;
using dravik::core::text::ascii_lower;
using dravik::fuzz::ascii_upper;
using dravik::fuzz::check;

namespace {

bool listed_or_below(std::string_view host) {
  return std::ranges::any_of(net::kTrustedDownloadHosts, [host](std::string_view trusted) {
    return host == trusted || (host.size() > trusted.size() && host.ends_with(trusted) &&
                               host[host.size() - trusted.size() - 1] == '.');
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = dravik::fuzz::as_text(data, size);
  const bool trusted = net::is_trusted_download_url(text);
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    check(!trusted, "text that is no absolute URL is untrusted");
    return 0;
  }
  check(net::is_trusted_download_url(*parsed) == trusted, "the text and its parsed URL agree");
  check(net::is_trusted_download_url(ascii_upper(text)) == trusted, "upper case changes nothing");
  check(net::is_trusted_download_url(ascii_lower(text)) == trusted, "lower case changes nothing");
  if (!trusted) return 0;

  check(ascii_lower(parsed->scheme()) == "https", "a trusted URL is https");
  check(parsed->host_type() == boost::urls::host_type::name, "a trusted URL names a host, not an address");
  check(listed_or_below(ascii_lower(parsed->encoded_host())), "a trusted URL's host is listed or below one");

  boost::urls::url other(*parsed);
  other.set_scheme("http");
  check(!net::is_trusted_download_url(other), "plain http is refused");
  other = *parsed;
  other.set_port("8443");
  check(!net::is_trusted_download_url(other), "another port is refused");
  other.set_port("443");
  check(net::is_trusted_download_url(other), "port 443 written out passes");
  other = *parsed;
  other.set_encoded_host(std::string(parsed->encoded_host()) + ".attacker.example");
  check(!net::is_trusted_download_url(other), "a longer host made from a trusted one is refused");
  other = *parsed;
  other.set_host_ipv4(boost::urls::ipv4_address(0x7f000001));
  check(!net::is_trusted_download_url(other), "an IP address is refused");
  return 0;
}
