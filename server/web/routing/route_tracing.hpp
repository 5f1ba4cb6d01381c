#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "server/web/http/http_message.hpp"

namespace dravik::server::web::routing {

using namespace dravik::server::web::http;

// The tracing layer of one request: "started processing request" when it
// enters and "finished processing request" with latency and status when the
// answer leaves (debug), and "response failed" at error level for a status
// of 500 or more, so failures show under the default filter. The span's text
// is only made when a line is written.
class RequestTrace {
 public:
  explicit RequestTrace(const Request& head);
  void finish(unsigned status);

 private:
  std::string span() const;

  // Copies: a handler may take the request's head away before the answer.
  std::string method_;
  std::string target_;
  unsigned version_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace dravik::server::web::routing
