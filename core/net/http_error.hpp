#pragma once

#include <string>
#include <string_view>

namespace dravik::core::net {

enum class HttpErrorKind {
  InvalidRequest,  // bad URL, method or header value in the request itself
  UntrustedUrl,    // the URL (first or redirected) is outside the trust policy
  TooManyRedirects,
  InvalidRedirect,  // a Location that does not resolve to an http(s) URL
  Connect,          // name resolution or TCP connection failed
  Tls,              // handshake or certificate verification failed
  Timeout,          // connect timeout, total timeout, or the low-speed abort
  BodyTooLarge,     // the response body passed the caller's cap
  Status,           // a download answered with a non-success status
  FileIo,           // the downloaded file could not be written or moved
  Transfer,         // any other failure of the exchange
};

struct HttpError {
  HttpErrorKind kind;
  std::string url;      // the URL concerned; for UntrustedUrl the refused one
  std::string message;  // one English sentence
  int status = 0;       // for Status
};

}  // namespace dravik::core::net
