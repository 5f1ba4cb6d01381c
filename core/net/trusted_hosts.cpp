#include "core/net/trusted_hosts.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <string>

namespace dravik::core::net {
namespace {

constexpr std::string_view kTrustedScheme = "https";
constexpr std::string_view kDefaultHttpsPort = "443";

std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lowered;
}

// An empty port ("host:") or one spelling 443, leading zeros included, is the
// default port, which the URL standard drops while parsing.
bool is_default_port(std::string_view port) {
  if (port.empty()) {
    return true;
  }
  port.remove_prefix(std::min(port.find_first_not_of('0'), port.size()));
  return port == kDefaultHttpsPort;
}

bool is_trusted_host(std::string_view host) {
  return std::ranges::any_of(kTrustedDownloadHosts, [host](std::string_view trusted) {
    if (host == trusted) {
      return true;
    }
    return host.size() > trusted.size() && host.ends_with(trusted) &&
           host[host.size() - trusted.size() - 1] == '.';
  });
}

}  // namespace

bool is_trusted_download_url(boost::urls::url_view url) {
  if (lower_ascii(url.scheme()) != kTrustedScheme) {
    return false;
  }
  if (url.host_type() != boost::urls::host_type::name) {
    return false;  // no host, or an IP address
  }
  if (url.has_port() && !is_default_port(url.port())) {
    return false;
  }
  // The host as written: a percent-encoded name never equals a listed one.
  return is_trusted_host(lower_ascii(url.encoded_host()));
}

bool is_trusted_download_url(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  return parsed && is_trusted_download_url(*parsed);
}

}  // namespace dravik::core::net
