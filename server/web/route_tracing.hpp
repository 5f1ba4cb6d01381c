#pragma once

#include <chrono>
#include <string>

#include "server/web/http_listener.hpp"

namespace dravik::server::web {

// The tracing layer of one request: "started processing request" when it
// enters and "finished processing request" with latency and status when the
// answer leaves (debug), and "response failed" at error level for a status
// of 500 or more, so failures show under the default filter.
class RequestTrace {
 public:
  explicit RequestTrace(const Request& head);
  void finish(unsigned status);

 private:
  std::string span_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace dravik::server::web
