#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include "server/web/routing/api_error.hpp"
#include "server/web/http/body_sink.hpp"
#include "server/web/http/query_reader.hpp"
#include "server/web/routing/route_request.hpp"

namespace dravik::server::web::routing {

using namespace dravik::server::web::http;

// Extractors: each reads one input of a handler from a RouteRequest or
// answers the refusal the handler returns unchanged (the handler body does
// not run). Body extractors read within the route's limit, so an oversized
// body is refused after at most limit + 1 bytes and never held whole.

// The answer for a body that failed: 413 "Failed to buffer the request
// body: length limit exceeded" past the limit, 400 with the same prefix for
// a broken body, 500 when the server could not store it.
Response body_refusal(const PumpError& error, unsigned http_version);

// Streams the body into `sink`; the byte count.
boost::asio::awaitable<std::expected<std::uint64_t, Response>> body_to_sink(RouteRequest& request, BodySink& sink);

// Reads the body into request.message.body(). Memory holds at most the
// route's limit, and never more than kDefaultBodyLimit even on a route
// without one (such routes take their bodies with body_to_file).
boost::asio::awaitable<std::expected<void, Response>> buffer_body(RouteRequest& request);

// Streams the body into a new temporary file under `folder`.
boost::asio::awaitable<std::expected<TempFile, Response>> body_to_file(RouteRequest& request,
                                                                        const std::filesystem::path& folder);

// A JSON body read by `reader` (a core/json record reader): 415 without a
// JSON content type (the body is not read then), 413/400 while buffering,
// 400 for text that is not JSON, 422 for JSON of the wrong shape.
template <class Reader>
auto json_body(RouteRequest& request, const Reader& reader) -> boost::asio::awaitable<
    std::expected<typename std::invoke_result_t<const Reader&, const core::json::Node&>::value_type, Response>> {
  if (!has_json_content_type(request.message)) {
    co_return std::unexpected(
        plain_text_response(415, std::string(kJsonContentTypeMessage), request.message.version()));
  }
  if (auto buffered = co_await buffer_body(request); !buffered) co_return std::unexpected(std::move(buffered.error()));
  co_return read_json_body(request.message, reader);
}

// Reads the request's query into the fields declared on `reader`; a refusal
// is 400 "Failed to deserialize query string: {reason}" and the handler
// body does not run.
std::expected<void, Response> read_query(QueryReader& reader, unsigned http_version);

// The path parameter `name`, present by construction of the route.
const std::string& path_param(const RouteRequest& request, std::string_view name);

// 400 "Invalid URL: {detail}": a path parameter that does not parse into
// its type.
Response invalid_path_param(std::string_view detail, unsigned http_version);

// A whole-request handler on a route: the body is buffered first (within
// the route's limit), then the handler gets the request and connection.
RouteHandler buffered(Handler handler);

// The head (copied: the router's views of the target stay valid) with the
// buffered body moved in, for handlers of whole requests.
Request take_whole_request(RouteRequest& request);

// Logs an extractor's refusal at trace level, as every extractor does.
void log_rejection(std::string_view extractor, const Response& refusal);

}  // namespace dravik::server::web::routing
