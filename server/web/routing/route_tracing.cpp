/*
 * Writes the log lines of one request. The constructor copies what identifies the request and
 * notes the start time; finish(), called once the status is known, measures the elapsed time and
 * picks the levels to log at.
 */
#include "server/web/routing/route_tracing.hpp"

#include <fmt/format.h>

#include "core/log/logging.hpp"

namespace dravik::server::web::routing {

using namespace dravik::server::web::http;

namespace {

const std::shared_ptr<spdlog::logger>& trace_log() {
  static const auto log = core::log::logger("dravik_server::web::trace");
  return log;
}

constexpr unsigned kFailedStatus = 500;

}  // namespace

RequestTrace::RequestTrace(const Request& head)
    : method_(head.method_string().data(), head.method_string().size()),
      target_(head.target().data(), head.target().size()),
      version_(head.version()),
      started_(std::chrono::steady_clock::now()) {
  // span() would be evaluated before debug() could drop the line, so the level is asked first.
  if (trace_log()->should_log(spdlog::level::debug)) trace_log()->debug("{}: started processing request", span());
}

std::string RequestTrace::span() const {
  // The version is major times ten plus minor: 11 prints as HTTP/1.1.
  return fmt::format("request{{method={} uri={} version=HTTP/{}.{}}}", method_, target_, version_ / 10, version_ % 10);
}

void RequestTrace::finish(unsigned status) {
  const bool debug = trace_log()->should_log(spdlog::level::debug);
  // With debug off, a 404 stops here unformatted, while a 503 goes on to its error line.
  if (!debug && status < kFailedStatus) return;
  const auto latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
  const std::string text = span();
  trace_log()->debug("{}: finished processing request latency={} ms status={}", text, latency, status);
  if (status >= kFailedStatus) {
    trace_log()->error("{}: response failed classification=Status code: {} latency={} ms", text, status, latency);
  }
}

}  // namespace dravik::server::web::routing
