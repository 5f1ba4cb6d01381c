/*
 * Reads a handler's inputs from a RouteRequest and turns each failure into the finished Response
 * that the handler passes on. The body readers pump request.body into a sink, and their pump
 * errors meet in one helper that picks the status and logs it. A whole-request handler goes
 * through buffer_body first, which leaves the text in request.message, and take_whole_request then
 * moves it out, so that order matters.
 */
#include "server/web/routing/route_extractors.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log/logging.hpp"

namespace dravik::server::web::routing {

using namespace dravik::server::web::http;

namespace {

// The success type is a byte count so that body_to_sink can return this result as it is; callers
// with another success type take only its error().
std::expected<std::uint64_t, Response> refused(std::string_view extractor, const PumpError& error,
                                               unsigned version) {
  Response refusal = body_refusal(error, version);
  log_rejection(extractor, refusal);
  return std::unexpected(std::move(refusal));
}

}  // namespace

Response body_refusal(const PumpError& error, unsigned http_version) {
  // Size can be exceeded in the body or in the sink, and both end as 413. Only the member that
  // matches `kind` is consulted.
  const bool too_large = error.kind == PumpError::Kind::Body ? error.body.kind == BodyError::Kind::TooLarge
                                                             : error.sink.too_large;
  if (too_large) return body_too_large_response(http_version);
  if (error.kind == PumpError::Kind::Sink) {
    return plain_text_response(500, std::string(kBodyBufferPrefix) + error.sink.message, http_version);
  }
  return plain_text_response(400, std::string(kBodyBufferPrefix) + error.body.message, http_version);
}

boost::asio::awaitable<std::expected<std::uint64_t, Response>> body_to_sink(RouteRequest& request, BodySink& sink) {
  auto pumped = co_await pump_body(request.body, sink);
  if (!pumped) co_return refused("body", pumped.error(), request.message.version());
  co_return *pumped;
}

boost::asio::awaitable<std::expected<void, Response>> buffer_body(RouteRequest& request) {
  // The smaller of the two limits wins, and a route without a limit gets the default. The same cap
  // goes to the reader and to the sink.
  const std::uint64_t cap = std::min(request.body.limit().value_or(kDefaultBodyLimit), kDefaultBodyLimit);
  LimitedBody capped(request.body, cap);
  StringSink sink(cap);
  auto pumped = co_await pump_body(capped, sink);
  if (!pumped) co_return std::unexpected(refused("body", pumped.error(), request.message.version()).error());
  request.message.body() = std::move(sink.text());
  co_return std::expected<void, Response>{};
}

boost::asio::awaitable<std::expected<TempFile, Response>> body_to_file(RouteRequest& request,
                                                                        const std::filesystem::path& folder) {
  auto file = TempFile::create(folder, web::http::kBodyFilePrefix);
  if (!file) {
    Response refusal = plain_text_response(500, std::string(kBodyBufferPrefix) + file.error(), request.message.version());
    log_rejection("body", refusal);
    co_return std::unexpected(std::move(refusal));
  }
  // The sink works on the local `file`, which is moved to the caller only after the pump has
  // finished with it.
  FileSink sink(*file);
  auto pumped = co_await pump_body(request.body, sink);
  if (!pumped) co_return std::unexpected(refused("body", pumped.error(), request.message.version()).error());
  co_return std::move(*file);
}

std::expected<void, Response> read_query(QueryReader& reader, unsigned http_version) {
  auto read = reader.finish();
  if (read) return {};
  Response refusal = plain_text_response(400, std::string(kQueryRefusalPrefix) + read.error(), http_version);
  log_rejection("query", refusal);
  return std::unexpected(std::move(refusal));
}

const std::string& path_param(const RouteRequest& request, std::string_view name) {
  // Static, because the function returns a reference that must outlive the call; a name the route
  // lacks reads as empty text.
  static const std::string kNone;
  const std::string* value = request.param(name);
  return value != nullptr ? *value : kNone;
}

Response invalid_path_param(std::string_view detail, unsigned http_version) {
  return plain_text_response(400, fmt::format("Invalid URL: {}", detail), http_version);
}

RouteHandler buffered(Handler handler) {
  return [handler = std::move(handler)](RouteRequest& request) -> boost::asio::awaitable<Reply> {
    if (auto body = co_await buffer_body(request); !body) co_return std::move(body.error());
    co_return co_await handler(take_whole_request(request), request.connection);
  };
}

Request take_whole_request(RouteRequest& request) {
  // Only the header part is copied. The body is moved out of the request, so a second call would
  // not get the text again.
  Request whole{request.message.base()};
  whole.body() = std::move(request.message.body());
  return whole;
}

void log_rejection(std::string_view extractor, const Response& refusal) {
  static const auto log = core::log::logger("dravik_server::web::rejection");
  log->trace("rejecting request rejection_type={} status={} body={}", extractor, refusal.result_int(),
             refusal.body());
}

}  // namespace dravik::server::web::routing
