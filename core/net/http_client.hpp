#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "core/net/http_error.hpp"
#include "core/net/http_message.hpp"
#include "core/net/http_options.hpp"

namespace dravik::core::net {

class BodySink;

// Outgoing HTTP over libcurl. Every call blocks until the exchange ends, so
// callers run it on the worker pool, never on an event-loop thread. Calls are
// independent (each has its own libcurl handle) and may run concurrently.
//
// Redirects (301, 302, 303, 307, 308) are followed here, at most 10 of them,
// and every URL is checked against the request's TrustPolicy before libcurl
// sees it: the URL checked is parsed once and libcurl gets that URL's exact
// text.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);

  // Any status is a response; a body over `body_cap` bytes is an error, and
  // the transfer stops as soon as the cap is passed.
  std::expected<HttpResponse, HttpError> request(const HttpRequest& request,
                                                 std::size_t body_cap) const;

  // GETs `url` into `destination`, written to a hidden temporary file in the
  // same folder and renamed over the destination on success; on any failure
  // the temporary file is removed and the destination left as it was. A
  // status other than 2xx is an error (HttpErrorKind::Status).
  std::expected<DownloadResult, HttpError> download_to_file(
      std::string_view url, const std::filesystem::path& destination, std::uint64_t cap,
      TrustPolicy trust = TrustPolicy::TrustedHostsOnly) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Outcome {
    int status = 0;
    std::vector<HttpHeader> headers;
    std::string url;
  };

  std::expected<Outcome, HttpError> exchange(HttpRequest request, BodySink& sink) const;

  HttpClientOptions options_;
};

}  // namespace dravik::core::net
