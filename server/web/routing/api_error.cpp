/*
 * Builds the plain-text and JSON responses of the routes and turns errors into them. An ApiError's
 * kind selects its status through a table, and its message becomes the body; refusals of a JSON
 * body put a fixed prefix before the detail. The public builders all end in one helper that sets
 * the type, body and length. The content-type test is separate and only reads the request.
 */
#include "server/web/routing/api_error.hpp"

#include <boost/beast/http/field.hpp>
#include <nlohmann/json.hpp>

#include <array>

#include "core/json/writer.hpp"
#include "core/text/case.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::server::web::routing {

using namespace dravik::server::web::http;
namespace {

namespace http = boost::beast::http;

// Indexed by ApiError::Kind, so the order must match the enum: Forbidden has index 7 and gives
// 403. A new kind needs its entry at the same position, as the lookup has no bounds check.
constexpr std::array<unsigned, 10> kStatuses = {400, 401, 404, 409, 429, 500, 502, 403, 503, 413};
constexpr std::string_view kJsonSuffix = "+json";

Response response_with(unsigned status, std::string_view content_type, std::string body, unsigned http_version) {
  Response response{static_cast<http::status>(status), http_version};
  response.set(http::field::content_type, content_type);
  response.body() = std::move(body);
  // Computes Content-Length, so the body must be in place first.
  response.prepare_payload();
  return response;
}

// Header values must be visible ASCII or tabs to be read at all.
bool is_header_text(std::string_view value) {
  for (const char c : value) {
    // Plain char may be signed; without the cast a byte such as 0xE9 could be negative and be
    // judged wrongly. As 233 it exceeds 0x7E and is refused.
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

}  // namespace

unsigned status_of(ApiError::Kind kind) { return kStatuses[static_cast<std::size_t>(kind)]; }

unsigned ApiError::status() const { return status_of(kind_); }

ApiError map_io_error(const std::error_code& error) {
  // Only a name from the request grows past the file system's limit.
  if (error == std::errc::filename_too_long) return ApiError::bad_request(error.message());
  // The system's text becomes the message, and to_response() would send it to the client as it is.
  return ApiError::internal(error.message());
}

Response plain_text_response(unsigned status, std::string body, unsigned http_version) {
  return response_with(status, kPlainTextType, std::move(body), http_version);
}

Response to_response(ApiError error, unsigned http_version) {
  const unsigned status = error.status();
  return plain_text_response(status, std::string(error.message()), http_version);
}

Response json_response(const nlohmann::json& value, unsigned status, unsigned http_version) {
  return response_with(status, kJsonType, core::json::to_compact(value), http_version);
}

Response json_response(const nlohmann::ordered_json& value, unsigned status, unsigned http_version) {
  return response_with(status, kJsonType, core::json::to_compact(value), http_version);
}

Response json_text_response(std::string body, unsigned status, unsigned http_version) {
  return response_with(status, kJsonType, std::move(body), http_version);
}

bool has_json_content_type(const Request& request) {
  const auto header = request.find(http::field::content_type);
  if (header == request.end()) return false;
  const std::string_view value(header->value().data(), header->value().size());
  if (!is_header_text(value)) return false;
  // Without a ';' find() gives npos and substr() takes the whole value. "Application/Problem+JSON;
  // charset=utf-8" becomes "application/problem+json".
  const std::string media_type = core::text::ascii_lower(core::text::trim(value.substr(0, value.find(';'))));
  const auto slash = media_type.find('/');
  if (slash == std::string::npos) return false;
  // Both views point into `media_type`, which must stay alive and unchanged while they are used.
  const std::string_view type = std::string_view(media_type).substr(0, slash);
  const std::string_view subtype = std::string_view(media_type).substr(slash + 1);
  // A second slash or inner blank makes the subtype malformed, so "application/json/x" is refused.
  if (type != "application" || subtype.find_first_of(" \t/") != std::string_view::npos) return false;
  // The size test demands a name before the suffix: "problem+json" has 12 characters against 5 and
  // passes, while a bare "+json" does not.
  return subtype == "json" || (subtype.size() > kJsonSuffix.size() && subtype.ends_with(kJsonSuffix));
}

Response body_too_large_response(unsigned http_version) {
  return plain_text_response(413, std::string(kBodyBufferPrefix) + std::string(kBodyTooLargeDetail), http_version);
}

// The kind separates text that could not be parsed from parsed JSON that did not fit; any kind but
// Syntax gets 422.
Response json_body_refusal(const core::json::Error& error, unsigned http_version) {
  if (error.kind == core::json::Error::Kind::Syntax) {
    return plain_text_response(400, std::string(kJsonSyntaxPrefix) + error.message, http_version);
  }
  return plain_text_response(422, std::string(kJsonShapePrefix) + error.message, http_version);
}

}  // namespace dravik::server::web::routing
