/*
 * Runs blocking HTTP requests over libcurl and follows redirects itself. request() and
 * download_to_file() each supply a sink and go through exchange(), which checks the request and
 * then loops: check the URL, work out the time left, empty the sink, perform one hop. A response
 * that is not a redirect with a Location ends the loop; otherwise the target is resolved and the
 * request adapted for the next hop. One easy handle and one deadline serve the whole chain.
 */
#include "core/net/http_client.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "core/net/body_sink.hpp"
#include "core/net/curl_exchange.hpp"
#include "core/net/curl_handles.hpp"
#include "core/net/file_body_sink.hpp"
#include "core/net/hop_check.hpp"
#include "core/net/redirects.hpp"
#include "core/net/status_text.hpp"

namespace dravik::core::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTooManyRedirects = "Too many redirects";

// What is left of the overall timeout; nothing when there is none.
std::expected<std::optional<std::chrono::milliseconds>, HttpError> remaining_time(
    std::optional<Clock::time_point> deadline, std::string_view url) {
  // Having no deadline is a success that holds an empty optional, distinct from the timeout error
  // below.
  if (!deadline) {
    return std::nullopt;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  // The cast truncates towards zero, so 0.9 ms left counts as expired. This also keeps zero, which
  // libcurl's timeout option takes as no limit, from being returned as a time left.
  if (left.count() <= 0) {
    return std::unexpected(HttpError{HttpErrorKind::Timeout, std::string(url),
                                     fmt::format("The request to {} timed out.", url)});
  }
  return left;
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

// The request is taken by value because redirects rewrite its method, headers and body, while the
// caller's own request must stay as it was.
std::expected<HttpClient::Outcome, HttpError> HttpClient::exchange(HttpRequest request,
                                                                   BodySink& sink) const {
  if (auto refused = check_request_shape(request)) {
    return std::unexpected(std::move(*refused));
  }
  const auto parsed = boost::urls::parse_uri(request.url);
  if (!parsed) {
    return std::unexpected(HttpError{HttpErrorKind::InvalidRequest, request.url,
                                     fmt::format("'{}' is not a valid URL.", request.url)});
  }
  boost::urls::url current(*parsed);
  CurlEasy easy = make_curl_easy();
  if (!easy) {
    return std::unexpected(
        HttpError{HttpErrorKind::Transfer, request.url, "Could not start an HTTP transfer."});
  }
  // Fixed once before the loop so that all hops share it: with a 30 s total and 12 s spent on the
  // first hop, the second has 18 s.
  std::optional<Clock::time_point> deadline;
  if (options_.total_timeout) {
    deadline = Clock::now() + *options_.total_timeout;
  }

  for (int redirects = 0;; ++redirects) {
    if (auto refused = check_hop_url(current, request.trust)) {
      return std::unexpected(std::move(*refused));
    }
    auto timeout = remaining_time(deadline, current.buffer());
    if (!timeout) {
      return std::unexpected(std::move(timeout.error()));
    }
    // All hops write to the same sink, so it is restarted before each one to keep a redirect's
    // body out of the final result.
    if (!sink.restart()) {
      return std::unexpected(
          HttpError{HttpErrorKind::FileIo, std::string(current.buffer()), sink.store_error()});
    }
    auto head = perform_exchange(easy.get(), options_, current, request, *timeout, sink);
    if (!head) {
      return std::unexpected(std::move(head.error()));
    }
    // This is a view into head->headers, so it must not be used after those headers are moved out
    // or beyond this iteration.
    const auto location = find_header(head->headers, "Location");
    if (!is_redirect_status(head->status) || !location) {
      return Outcome{head->status, std::move(head->headers), std::string(current.buffer())};
    }
    // Counts redirects already followed: with a limit of 10, up to eleven requests are sent, and a
    // redirect in the eleventh response is refused.
    if (redirects == kMaxRedirects) {
      return std::unexpected(HttpError{HttpErrorKind::TooManyRedirects,
                                       std::string(current.buffer()),
                                       std::string(kTooManyRedirects)});
    }
    auto next = resolve_location(current, *location);
    if (!next) {
      return std::unexpected(HttpError{HttpErrorKind::InvalidRedirect,
                                       std::string(current.buffer()), std::move(next.error())});
    }
    // Compares the old URL with the new one, so it has to run before current is replaced.
    adapt_for_redirect(request, head->status, current, *next);
    current = std::move(*next);
  }
}

std::expected<HttpResponse, HttpError> HttpClient::request(const HttpRequest& request,
                                                           std::size_t body_cap) const {
  MemoryBodySink sink(body_cap);
  auto outcome = exchange(request, sink);
  if (!outcome) {
    return std::unexpected(std::move(outcome.error()));
  }
  return HttpResponse{outcome->status, std::move(outcome->headers), sink.take(),
                      std::move(outcome->url)};
}

std::expected<DownloadResult, HttpError> HttpClient::download_to_file(
    std::string_view url, const std::filesystem::path& destination, std::uint64_t cap,
    TrustPolicy trust) const {
  // Created before any request, so an unwritable folder fails without using the network. Each
  // early return below destroys the sink, which removes the temporary file.
  auto sink = FileBodySink::create(destination, cap);
  if (!sink) {
    HttpError error = std::move(sink.error());
    error.url = url;
    return std::unexpected(std::move(error));
  }
  HttpRequest request;
  request.url = url;
  request.trust = trust;
  auto outcome = exchange(std::move(request), **sink);
  if (!outcome) {
    return std::unexpected(std::move(outcome.error()));
  }
  // exchange() treats any status as a response, so the body of a 404 is already in the temporary
  // file here; returning without commit() discards it.
  if (outcome->status < 200 || outcome->status > 299) {
    return std::unexpected(HttpError{HttpErrorKind::Status, outcome->url,
                                     fmt::format("The download from {} failed with status {}.",
                                                 outcome->url, status_text(outcome->status)),
                                     outcome->status});
  }
  const std::uint64_t bytes = (*sink)->received();
  if (auto committed = (*sink)->commit(); !committed) {
    HttpError error = std::move(committed.error());
    error.url = outcome->url;
    return std::unexpected(std::move(error));
  }
  return DownloadResult{bytes, std::move(outcome->url)};
}

}  // namespace dravik::core::net
