/*
 * Checks how results and failures become HTTP responses, and how a JSON request body becomes a
 * typed value. ApiError pairs a status with a sentence, to_response sends that sentence as plain
 * text, and map_io_error makes such errors from system error codes. On the way in, read_json_body
 * tests the content type, then the syntax, then the shape through a reader function such as
 * read_login. Each stage has its own status: 415, 400 and 422.
 */
#include "server/web/routing/api_error.hpp"

#include <boost/beast/http/field.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dravik::server::web {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;
namespace {

namespace http = boost::beast::http;
namespace json = core::json;

// Keeps the order and any repeats of the fields, so comparing the list also catches an additional
// or moved header.
std::vector<std::pair<std::string, std::string>> headers_of(const Response& response) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& field : response) headers.emplace_back(field.name_string(), field.value());
  return headers;
}

TEST(ApiErrorTest, KindsAnswerTheirStatusWithTheBareSentence) {
  const std::pair<ApiError, unsigned> cases[] = {
      {ApiError::bad_request("Invalid mod loader"), 400},
      {ApiError::unauthorized("Authentication required."), 401},
      {ApiError::not_found("Instance not found: x"), 404},
      {ApiError::conflict("Instance 'x' is already running"), 409},
      {ApiError::too_many_requests("Too many login attempts. Retry in 899s."), 429},
      {ApiError::internal("No space left on device"), 500},
      {ApiError::bad_gateway("Modrinth answered 503"), 502},
      {ApiError::forbidden("Cross-site request refused"), 403},
      {ApiError::service_unavailable("The worker pool is full"), 503},
      {ApiError::payload_too_large("Cannot clone: the instance holds 3 files; a clone, like a restore, accepts 2."),
       413},
  };
  for (const auto& [error, status] : cases) {
    const Response response = to_response(error);
    EXPECT_EQ(response.result_int(), status);
    EXPECT_EQ(response.body(), error.message());
    // Content-Length has to equal the message's size in bytes, and no header besides these two may
    // appear.
    EXPECT_EQ(headers_of(response),
              (std::vector<std::pair<std::string, std::string>>{
                  {"Content-Type", "text/plain; charset=utf-8"},
                  {"Content-Length", std::to_string(error.message().size())}}));
  }
}

TEST(ApiErrorTest, EmptyAndNonAsciiMessagesPassUnchanged) {
  const Response empty = to_response(ApiError::conflict(""));
  EXPECT_EQ(empty.result_int(), 409u);
  EXPECT_EQ(empty.body(), "");
  // The expected text spells out the UTF-8 bytes. The literal is split before `d` because `d` is a
  // hex digit and would otherwise be read as part of the escape `\xBC`.
  EXPECT_EQ(to_response(ApiError::not_found("Welt „Süd“ fehlt")).body(), "Welt \xE2\x80\x9ES\xC3\xBC" "d\xE2\x80\x9C fehlt");
  // A full disk is the server's own trouble and maps to 500, with the system's text as the
  // message.
  EXPECT_EQ(map_io_error(std::make_error_code(std::errc::no_space_on_device)),
            ApiError::internal("No space left on device"));
  // Only a name sent in a request outgrows the file system's limit.
  EXPECT_EQ(map_io_error(std::error_code(ENAMETOOLONG, std::system_category())),
            ApiError::bad_request("File name too long"));
}

TEST(ApiErrorTest, JsonRepliesAreCompactWithAssembledMembersSorted) {
  // nlohmann::json keeps members sorted by key, so `ok` is written before `running` although it
  // was set later.
  nlohmann::json object;
  object["running"] = true;
  object["ok"] = true;
  const Response response = json_response(object);
  EXPECT_EQ(response.result_int(), 200u);
  EXPECT_EQ(response.body(), R"({"ok":true,"running":true})");
  EXPECT_EQ(response[http::field::content_type], "application/json");

  // ordered_json keeps the order of insertion instead, so `name` stays ahead of `id`.
  nlohmann::ordered_json record;
  record["name"] = "x";
  record["id"] = 1;
  EXPECT_EQ(json_response(record, 201).body(), R"({"name":"x","id":1})");
  EXPECT_EQ(json_response(record, 201).result_int(), 201u);
}

struct Login {
  std::string username;
  std::string password;
};

// Members are bound by name, and finish() returns either the filled Login or the first error in
// the shape of the object.
json::Result<Login> read_login(const json::Node& node) {
  Login login;
  json::ObjectReader reader{"LoginRequest", node};
  reader.required("username", login.username);
  reader.required("password", login.password);
  return reader.finish(login);
}

Request json_request(std::optional<std::string> content_type, std::string body) {
  // `http` means Beast's namespace here, through the alias above, not the project's own
  // `web::http`.
  Request request{http::verb::post, "/api/auth/login", 11};
  if (content_type) request.set(http::field::content_type, *content_type);
  request.body() = std::move(body);
  return request;
}

TEST(JsonBodyTest, ContentTypeIsCheckedBeforeTheBody) {
  const std::string valid = R"({"username":"a","password":"b"})";
  // Letter case and parameters do not matter, and a subtype ending in `+json` counts as JSON. That
  // suffix needs a name before it, so `application/+json` is refused, as is `text/json`.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {std::nullopt, false},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/+json", false},
      {"application", false},
  };
  for (const auto& [type, accepted] : cases) {
    auto read = read_json_body(json_request(type, valid), read_login);
    // ASSERT guards the lines below, which call error() and need a result that holds one.
    ASSERT_EQ(read.has_value(), accepted) << type.value_or("(none)");
    if (!accepted) {
      EXPECT_EQ(read.error().result_int(), 415u);
      EXPECT_EQ(read.error().body(), "Expected request with `Content-Type: application/json`");
      EXPECT_EQ(read.error()[http::field::content_type], "text/plain; charset=utf-8");
    }
  }
  // Not even looked at without the content type.
  EXPECT_EQ(read_json_body(json_request("text/plain", "{"), read_login).error().result_int(), 415u);
}

TEST(JsonBodyTest, SyntaxIsBadRequestAndShapeIsUnprocessable) {
  // The column is the number of bytes read when the fault is noticed. For an empty body that is 0.
  // In `{"username":1` the value is byte 13, and a second `"username"` after `{"username":"a",`
  // covers bytes 17 to 26, so the duplicate is reported at 26.
  const std::tuple<std::string, unsigned, std::string> cases[] = {
      {"{", 400, "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"{}", 422, "Failed to deserialize the JSON body into the target type: missing field `username` at line 1 column 2"},
      {R"({"username":1,"password":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: integer `1`, expected a string at line 1 column 13"},
      {R"({"username":"a","username":"a","password":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `username` at line 1 column 26"},
  };
  for (const auto& [body, status, text] : cases) {
    auto read = read_json_body(json_request("application/json", body), read_login);
    ASSERT_FALSE(read) << body;
    EXPECT_EQ(read.error().result_int(), status) << body;
    EXPECT_EQ(read.error().body(), text) << body;
  }
  // Members may come in any order, and the unknown `x` is skipped along with its nested array.
  auto login = read_json_body(json_request("application/json", R"({"password":"b","x":[1],"username":"a"})"),
                              read_login);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->username, "a");
  EXPECT_EQ(body_too_large_response().result_int(), 413u);
  EXPECT_EQ(body_too_large_response().body(), "Failed to buffer the request body: length limit exceeded");
}

}  // namespace
}  // namespace dravik::server::web
