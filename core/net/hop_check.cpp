/*
 * Decides whether a URL may be requested under a TrustPolicy. With TrustedHostsOnly the host check
 * runs first, then libcurl parses the same text, and both must accept it; otherwise an http or
 * https scheme and a non-empty host are enough. An empty optional means the URL is accepted.
 */
#include "core/net/hop_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/net/curl_handles.hpp"
#include "core/net/trusted_hosts.hpp"

namespace dravik::core::net {
namespace {

struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, {}, lower, lower);
}

std::optional<std::string> curl_part(CURLU* parsed, CURLUPart part) {
  char* raw = nullptr;
  // libcurl allocates the text, so it is copied into a string and the original freed through
  // CurlString. A part the URL lacks gives nullopt, just as an error does.
  if (curl_url_get(parsed, part, &raw, 0) != CURLUE_OK || raw == nullptr) {
    return std::nullopt;
  }
  return std::string(CurlString(raw).get());
}

bool is_port_443(std::string_view port) {
  // Leading zeros are dropped, so 0443 matches. For empty or all-zero text the search returns
  // npos, and min() limits the removal to the whole length.
  port.remove_prefix(std::min(port.find_first_not_of('0'), port.size()));
  return port == "443";
}

// libcurl's own reading of the URL: https, the same host, no port or 443.
bool curl_agrees(boost::urls::url_view url) {
  const std::string text(url.buffer());
  CurlUrl parsed(curl_url());
  // A failed allocation or parse counts as disagreement, so the URL is refused.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  const auto scheme = curl_part(parsed.get(), CURLUPART_SCHEME);
  const auto host = curl_part(parsed.get(), CURLUPART_HOST);
  const auto port = curl_part(parsed.get(), CURLUPART_PORT);  // only when written
  return scheme && *scheme == "https" && host && equal_ignoring_case(*host, url.encoded_host()) &&
         (!port || is_port_443(*port));
}

HttpError refusal(HttpErrorKind kind, boost::urls::url_view url, std::string_view sentence) {
  return HttpError{kind, std::string(url.buffer()), fmt::format("{}: {}", sentence, url.buffer())};
}

}  // namespace

std::optional<HttpError> check_hop_url(boost::urls::url_view url, TrustPolicy trust) {
  if (trust == TrustPolicy::TrustedHostsOnly) {
    if (!is_trusted_download_url(url) || !curl_agrees(url)) {
      return refusal(HttpErrorKind::UntrustedUrl, url,
                     "Refused a URL outside the trusted download hosts");
    }
    return std::nullopt;
  }
  const bool http_or_https =
      equal_ignoring_case(url.scheme(), "http") || equal_ignoring_case(url.scheme(), "https");
  if (!http_or_https || url.encoded_host().empty()) {
    return refusal(HttpErrorKind::InvalidRequest, url, "Only http and https URLs can be fetched");
  }
  return std::nullopt;
}

}  // namespace dravik::core::net
