#pragma once

#include <curl/curl.h>

#include <boost/url/url.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <vector>

#include "core/net/body_sink.hpp"
#include "core/net/http_error.hpp"
#include "core/net/http_message.hpp"
#include "core/net/http_options.hpp"

namespace dravik::core::net {

// The head of one response; its body went to the sink.
struct ExchangeHead {
  int status = 0;
  std::vector<HttpHeader> headers;
};

// One request and its response on `easy`, without following redirects. The
// handle is reset first, so a handle reused for the next hop keeps only its
// connection and TLS session caches. `url` is handed to libcurl exactly as
// serialised; `request.url` is not used.
std::expected<ExchangeHead, HttpError> perform_exchange(
    CURL* easy, const HttpClientOptions& options, const boost::urls::url& url,
    const HttpRequest& request, std::optional<std::chrono::milliseconds> timeout, BodySink& sink);

// Refuses a method that is not an upper-case token, header names that are not
// tokens and header values holding any control character but tab (so no value
// can split the request or smuggle a header).
std::optional<HttpError> check_request_shape(const HttpRequest& request);

}  // namespace dravik::core::net
