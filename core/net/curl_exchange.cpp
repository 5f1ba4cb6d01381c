/*
 * Runs one HTTP request on a libcurl easy handle and returns either the status with its headers or
 * an HttpError. perform_exchange builds the string lists, resets the handle, sets the options and
 * starts the transfer; during it, callbacks pass the body to the caller's BodySink and collect
 * headers in TransferState. A failure is then classified from both the sink and the libcurl code.
 * check_request_shape is a separate step that perform_exchange does not run itself.
 */
#include "core/net/curl_exchange.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>

#include "core/net/curl_handles.hpp"

namespace dravik::core::net {
namespace {

constexpr std::string_view kHttpsOnly = "https";
constexpr std::string_view kHttpAndHttps = "http,https";
constexpr std::string_view kBlank = " \t\r\n";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) {
    return {};
  }
  // For " a b " the first kept index is 1 and the last is 3, so the length is 3 - 1 + 1 = 3. The
  // last search cannot fail once the first has found something.
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// These are the characters of an HTTP token. Colons, blanks and line breaks are not among them, so
// a name cannot end early or start another header line.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Tab is the only control character a header value may hold (RFC 9110).
bool is_forbidden_in_value(char c) {
  // char may be signed, and a byte from 0x80 up would then be negative and pass for a control
  // character. The cast lets UTF-8 bytes through.
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7F;
}

// Returning fewer bytes than were offered makes libcurl abort with a write error; transfer_error
// then asks the sink for the real reason.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  return sink->accept(std::string_view(data, size * count)) ? size * count : 0;
}

// Keeps the header fields of the last response (a 100 Continue or a proxy's
// CONNECT answer comes first and is forgotten at the next status line).
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::vector<HttpHeader>*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    headers->clear();
  } else if ((line.starts_with(' ') || line.starts_with('\t')) && !headers->empty()) {
    // A folded line continues the previous value, joined to it by one space.
    headers->back().value += ' ';
    headers->back().value += trim(line);  // obsolete line folding
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    headers->push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  // The whole line is reported as consumed even when nothing was kept, such as the blank line that
  // ends the headers; any other count would abort the transfer.
  return size * count;
}

// Sets options until one fails; the first failure is kept.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}
  // curl_easy_setopt is variadic and converts nothing, so T must be exactly the type the option
  // expects: 1L and not 1 for a long.
  template <class T>
  void set(CURLoption option, T value) {
    if (result_ == CURLE_OK) {
      result_ = curl_easy_setopt(easy_, option, value);
    }
  }
  CURLcode result() const { return result_; }

 private:
  CURL* easy_;
  CURLcode result_ = CURLE_OK;
};

// Everything libcurl keeps pointers to during the transfer.
struct TransferState {
  // These lists own their nodes, while libcurl only stores the pointer, so they have to live until
  // the handle is reset.
  CurlList connect_to;
  CurlList header_lines;
  std::vector<HttpHeader> response_headers;
  // Starts out empty, which lets transfer_error tell whether libcurl wrote a message of its own.
  char error_buffer[CURL_ERROR_SIZE] = {};
};

// A line with nothing after the colon would tell libcurl to leave the header out, hence the other
// form for empty values.
std::vector<std::string> header_lines(const std::vector<HttpHeader>& headers) {
  std::vector<std::string> lines;
  lines.reserve(headers.size());
  for (const HttpHeader& header : headers) {
    // "Name;" is libcurl's spelling of a header sent with an empty value.
    lines.push_back(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  return lines;
}

void set_method(Options& set, const HttpRequest& request) {
  if (request.method == "GET") {
    set.set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Tells libcurl to expect no body; merely renaming a GET to HEAD would leave it waiting for
    // one.
    set.set(CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST") {
      set.set(CURLOPT_POST, 1L);
    } else {
      // Replaces only the method word. A PUT with a body is thus sent by the same means as a POST,
      // and a DELETE without one like a GET.
      set.set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // A POST sets its body even when empty; otherwise libcurl would try to get one from its read
    // callback.
    if (request.method == "POST" || !request.body.empty()) {
      // The explicit size lets a body contain NUL bytes. libcurl does not copy the body, so
      // `request` must outlive the transfer.
      set.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set.set(CURLOPT_POSTFIELDS, request.body.c_str());
    }
  }
}

void set_connection(Options& set, const HttpClientOptions& options, TransferState& state,
                    std::optional<std::chrono::milliseconds> timeout) {
  // Keeps libcurl from using signals for timeouts, which matters in a program with several
  // threads.
  set.set(CURLOPT_NOSIGNAL, 1L);
  set.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set.set(CURLOPT_LOW_SPEED_LIMIT, options.low_speed_limit);
  set.set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
  if (timeout) {
    // libcurl takes 0 as no timeout at all, so a remaining time of 0 or less becomes 1 ms and
    // fails quickly instead of running without limit.
    set.set(CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(timeout->count())));
  }
  set.set(CURLOPT_USERAGENT, options.user_agent.c_str());
  // Without this option libcurl still looks at the proxy environment variables.
  if (options.proxy) {
    set.set(CURLOPT_PROXY, options.proxy->c_str());
  }
  if (options.ca_info) {
    set.set(CURLOPT_CAINFO, options.ca_info->c_str());
  }
  if (state.connect_to) {
    set.set(CURLOPT_CONNECT_TO, state.connect_to.get());
  }
  set.set(CURLOPT_ERRORBUFFER, state.error_buffer);
}

void set_exchange(Options& set, const boost::urls::url& url, const HttpRequest& request,
                  TransferState& state, BodySink& sink) {
  set.set(CURLOPT_URL, url.c_str());
  set.set(CURLOPT_FOLLOWLOCATION, 0L);  // redirects are checked and followed by the caller
  const std::string_view protocols =
      request.trust == TrustPolicy::TrustedHostsOnly ? kHttpsOnly : kHttpAndHttps;
  // data() is NUL-terminated here because both constants view whole string literals.
  set.set(CURLOPT_PROTOCOLS_STR, protocols.data());
  set_method(set, request);
  if (state.header_lines) {
    set.set(CURLOPT_HTTPHEADER, state.header_lines.get());
  }
  set.set(CURLOPT_WRITEFUNCTION, &on_body);
  set.set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  set.set(CURLOPT_HEADERFUNCTION, &on_header);
  set.set(CURLOPT_HEADERDATA, static_cast<void*>(&state.response_headers));
  // Refuses early when the announced length is already over the cap.
  const auto largest = static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max());
  // A HEAD answer may announce the length of a body that is never sent, and that must not count as
  // too large.
  if (request.method != "HEAD") {
    // The cap is unsigned 64-bit and the option signed, so a huge cap is clamped rather than
    // turned negative. A cap of 0 switches this early check off in libcurl, but the sink still
    // refuses the first byte.
    set.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min(sink.cap(), largest)));
  }
}

HttpError transfer_error(CURLcode code, const TransferState& state, const BodySink& sink,
                         std::string url) {
  const std::string detail =
      state.error_buffer[0] != '\0' ? state.error_buffer : curl_easy_strerror(code);
  const auto error = [&](HttpErrorKind kind, std::string message) {
    return HttpError{kind, url, std::move(message)};
  };
  // The sink is asked before the code is examined: when it stops a transfer, libcurl reports just
  // a write error, which would end up in the default case below.
  if (code == CURLE_FILESIZE_EXCEEDED || sink.failure() == BodySink::Failure::TooLarge) {
    return error(
        HttpErrorKind::BodyTooLarge,
        fmt::format("The response from {} is larger than the limit of {} bytes.", url, sink.cap()));
  }
  if (sink.failure() == BodySink::Failure::StoreFailed) {
    return error(HttpErrorKind::FileIo, sink.store_error());
  }
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return error(HttpErrorKind::Timeout,
                   fmt::format("The request to {} timed out: {}", url, detail));
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return error(HttpErrorKind::Connect, fmt::format("Could not connect to {}: {}", url, detail));
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return error(HttpErrorKind::Tls,
                   fmt::format("The secure connection to {} failed: {}", url, detail));
    default:
      return error(HttpErrorKind::Transfer,
                   fmt::format("The request to {} failed: {}", url, detail));
  }
}

}  // namespace

// Reports the first fault found, or nullopt. Methods must be upper case, so "get" is refused; an
// empty header value is accepted, but a CR or LF in one is not.
std::optional<HttpError> check_request_shape(const HttpRequest& request) {
  const auto invalid = [&request](std::string message) {
    return HttpError{HttpErrorKind::InvalidRequest, request.url, std::move(message)};
  };
  if (request.method.empty() ||
      !std::ranges::all_of(request.method, [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return invalid(fmt::format("The HTTP method '{}' is not valid.", request.method));
  }
  for (const HttpHeader& header : request.headers) {
    if (header.name.empty() || !std::ranges::all_of(header.name, is_token_char)) {
      return invalid(fmt::format("The HTTP header name '{}' is not valid.", header.name));
    }
    if (std::ranges::any_of(header.value, is_forbidden_in_value)) {
      return invalid(fmt::format("The value of the HTTP header '{}' contains a control character.",
                                 header.name));
    }
  }
  return std::nullopt;
}

std::expected<ExchangeHead, HttpError> perform_exchange(
    CURL* easy, const HttpClientOptions& options, const boost::urls::url& url,
    const HttpRequest& request, std::optional<std::chrono::milliseconds> timeout, BodySink& sink) {
  const std::string url_text(url.buffer());
  TransferState state;
  auto connect_to = make_curl_list(options.connect_to);
  auto lines = make_curl_list(header_lines(request.headers));
  if (!connect_to || !lines) {
    return std::unexpected(HttpError{HttpErrorKind::Transfer, url_text,
                                     "Out of memory while preparing an HTTP request."});
  }
  state.connect_to = std::move(*connect_to);
  state.header_lines = std::move(*lines);

  // Drops the options of an earlier request but keeps open connections for reuse. The second
  // reset, at scope exit, runs before `state` is destroyed because its guard is declared later.
  curl_easy_reset(easy);
  // The handle points into `state` and `sink`; forget those before they go.
  const std::unique_ptr<CURL, decltype(&curl_easy_reset)> forget_pointers(easy, &curl_easy_reset);
  Options set(easy);
  set_connection(set, options, state, timeout);
  set_exchange(set, url, request, state, sink);
  // Options skips everything after the first failure, so this single check covers every option set
  // above.
  if (set.result() != CURLE_OK) {
    return std::unexpected(HttpError{HttpErrorKind::Transfer, url_text,
                                     fmt::format("Could not prepare the request to {}: {}",
                                                 url_text, curl_easy_strerror(set.result()))});
  }

  const CURLcode code = curl_easy_perform(easy);
  if (code != CURLE_OK) {
    return std::unexpected(transfer_error(code, state, sink, url_text));
  }
  // libcurl writes a long here. Statuses such as 404 also arrive on this path, since only a failed
  // transfer counts as an error.
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return ExchangeHead{static_cast<int>(status), std::move(state.response_headers)};
}

}  // namespace dravik::core::net
