#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/json/strict_reader.hpp"
#include "server/web/http/http_message.hpp"

namespace dravik::server::web::routing {

using namespace dravik::server::web::http;

// The one error type of every handler: a kind, which fixes the status, and
// the sentence for the user, which becomes the body unchanged.
class ApiError {
 public:
  // Fixed order: the index selects the status.
  enum class Kind : std::uint8_t {
    BadRequest, Unauthorized, NotFound, Conflict, TooManyRequests, Internal, BadGateway, Forbidden,
    ServiceUnavailable, PayloadTooLarge
  };

  ApiError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static ApiError bad_request(std::string message) { return {Kind::BadRequest, std::move(message)}; }
  static ApiError unauthorized(std::string message) { return {Kind::Unauthorized, std::move(message)}; }
  static ApiError not_found(std::string message) { return {Kind::NotFound, std::move(message)}; }
  static ApiError conflict(std::string message) { return {Kind::Conflict, std::move(message)}; }
  static ApiError too_many_requests(std::string message) { return {Kind::TooManyRequests, std::move(message)}; }
  static ApiError internal(std::string message) { return {Kind::Internal, std::move(message)}; }
  static ApiError bad_gateway(std::string message) { return {Kind::BadGateway, std::move(message)}; }
  static ApiError forbidden(std::string message) { return {Kind::Forbidden, std::move(message)}; }
  static ApiError service_unavailable(std::string message) {
    return {Kind::ServiceUnavailable, std::move(message)};
  }
  static ApiError payload_too_large(std::string message) { return {Kind::PayloadTooLarge, std::move(message)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  unsigned status() const;

  friend bool operator==(const ApiError&, const ApiError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

// 400, 401, 404, 409, 429, 500, 502, 403, 503, 413.
unsigned status_of(ApiError::Kind kind);

// A service error whose kinds are NotFound, Conflict, Invalid, Io and maybe
// TooLarge (the registry's, a backup's): 404, 409, 400, 413 for TooLarge and
// 500 for Io.
template <typename ServiceKind>
ApiError api_error_by_kind(ServiceKind kind, std::string message) {
  if (kind == ServiceKind::NotFound) return ApiError::not_found(std::move(message));
  if (kind == ServiceKind::Conflict) return ApiError::conflict(std::move(message));
  if (kind == ServiceKind::Invalid) return ApiError::bad_request(std::move(message));
  if constexpr (requires { ServiceKind::TooLarge; }) {
    if (kind == ServiceKind::TooLarge) return ApiError::payload_too_large(std::move(message));
  }
  return ApiError::internal(std::move(message));
}

// An I/O failure as Internal, with the system's text; a name too long for
// the file system (which only a request supplies) is a bad request.
ApiError map_io_error(const std::error_code& error);

inline constexpr std::string_view kPlainTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kJsonType = "application/json";

// `body` as text/plain; charset=utf-8 with `status`.
Response plain_text_response(unsigned status, std::string body, unsigned http_version = 11);
// The error's status, its message as the body, text/plain; charset=utf-8 and
// no other header.
Response to_response(ApiError error, unsigned http_version = 11);
// Compact JSON with `status`. nlohmann::json writes object members in
// ascending byte order of their names (objects assembled by a handler),
// ordered_json in insertion order (records).
Response json_response(const nlohmann::json& value, unsigned status = 200, unsigned http_version = 11);
Response json_response(const nlohmann::ordered_json& value, unsigned status = 200, unsigned http_version = 11);
// A body already written as compact JSON.
Response json_text_response(std::string body, unsigned status = 200, unsigned http_version = 11);

// Refusals of the JSON body extractor, before the handler runs.
inline constexpr std::string_view kJsonContentTypeMessage = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kJsonSyntaxPrefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kJsonShapePrefix = "Failed to deserialize the JSON body into the target type: ";
inline constexpr std::string_view kBodyBufferPrefix = "Failed to buffer the request body: ";
inline constexpr std::string_view kBodyTooLargeDetail = "length limit exceeded";

// True when the first content-type header names application/json or an
// application type whose subtype ends in "+json" (parameters allowed).
bool has_json_content_type(const Request& request);

// 413 "Failed to buffer the request body: length limit exceeded", for the
// layer that enforces a route's body limit.
Response body_too_large_response(unsigned http_version = 11);

// The refusal for a body that `read_text` refused: 400 for a syntax error,
// 422 for JSON of the wrong shape.
Response json_body_refusal(const core::json::Error& error, unsigned http_version = 11);

// Reads the request body as JSON with `reader` (a core/json record reader,
// Result<T>(const Node&)). Refuses 415 without a JSON content type (before
// looking at the body), 400 for text that is not JSON, 422 for JSON that does
// not fit the record.
template <class Reader>
auto read_json_body(const Request& request, const Reader& reader)
    -> std::expected<typename std::invoke_result_t<const Reader&, const core::json::Node&>::value_type, Response> {
  if (!has_json_content_type(request)) {
    return std::unexpected(plain_text_response(415, std::string(kJsonContentTypeMessage), request.version()));
  }
  auto value = core::json::read_text(request.body(), reader);
  if (!value) return std::unexpected(json_body_refusal(value.error(), request.version()));
  return std::move(*value);
}

}  // namespace dravik::server::web::routing
