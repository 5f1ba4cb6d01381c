/*
 * Logs the start and end of a request under one shared label. The constructor builds the label and
 * starts the clock, and finish() reuses both, so it is to be called once the status is known.
 */
#include "server/web/route_tracing.hpp"

#include <fmt/format.h>

#include "core/log/logging.hpp"

namespace dravik::server::web {

namespace {

const std::shared_ptr<spdlog::logger>& trace_log() {
  static const auto log = core::log::logger("dravik_server::web::trace");
  return log;
}

// The version is major * 10 + minor: 11 gives "HTTP/1.1".
std::string version_text(unsigned version) { return fmt::format("HTTP/{}.{}", version / 10, version % 10); }

}  // namespace

// The label copies what it needs, so `head` may be moved or destroyed afterwards.
RequestTrace::RequestTrace(const Request& head)
    : span_(fmt::format("request{{method={} uri={} version={}}}", std::string_view(head.method_string()),
                        std::string_view(head.target()), version_text(head.version()))),
      started_(std::chrono::steady_clock::now()) {
  trace_log()->debug("{}: started processing request", span_);
}

void RequestTrace::finish(unsigned status) {
  // The cast truncates: 1.9 ms is logged as 1.
  const auto latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
  trace_log()->debug("{}: finished processing request latency={} ms status={}", span_, latency, status);
  if (status >= 500) {
    trace_log()->error("{}: response failed classification=Status code: {} latency={} ms", span_, status, latency);
  }
}

}  // namespace dravik::server::web
