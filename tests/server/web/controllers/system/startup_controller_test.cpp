/*
 * Calls the autostart handlers directly, with no server or socket, and compares the status and
 * body of each reply. A hand-built POST goes through the JSON body extractor first, and its error,
 * if there is one, is the reply; otherwise the handler answers. The expected replies are those of
 * a platform without startup registration: turning it off succeeds, turning it on fails, and the
 * reported state stays the same.
 */
#include "server/web/controllers/system/startup_controller.hpp"

#include <gtest/gtest.h>

#include "server/web/routing/api_error.hpp"

namespace dravik::server::web::controllers::system {

using namespace dravik::server::web::http;
using namespace dravik::server::web::routing;

namespace {

Request json_post(std::string body) {
  Request request{boost::beast::http::verb::post, "/api/system/autostart", 11};
  request.set(boost::beast::http::field::content_type, "application/json");
  request.body() = std::move(body);
  return request;
}

// What the route does: the JSON body extractor, then the handler.
Response post(const Request& request) {
  auto body = read_json_body(request, read_set_autostart_request);
  if (!body) return std::move(body.error());
  return set_autostart_handler(*body, request.version());
}

TEST(AutostartEndpoints, AreNeverEnabledOnThisPlatform) {
  const Response state = get_autostart_handler();
  EXPECT_EQ(state.result_int(), 200u);
  EXPECT_EQ(state.body(), R"({"enabled":false,"supported":false})");

  // The unknown key is ignored, and disabling what is already off answers with the same body as
  // the state request.
  const Response disable = post(json_post(R"({"enabled":false,"other":1})"));
  EXPECT_EQ(disable.result_int(), 200u);
  EXPECT_EQ(disable.body(), state.body());

  const Response enable = post(json_post(R"({"enabled":true})"));
  EXPECT_EQ(enable.result_int(), 500u);
  EXPECT_EQ(enable.body(), "Windows startup registration is only supported on Windows");
  EXPECT_EQ(get_autostart_handler().body(), state.body());
}

TEST(AutostartEndpoints, RefuseBodiesThatAreNotTheRequest) {
  struct Case {
    std::string body;
    unsigned status;
  };
  // Valid JSON that does not fit the request (missing field, wrong type, repeated key) is 422,
  // while text that does not parse is 400.
  const Case cases[] = {{"{}", 422}, {R"({"enabled":"yes"})", 422}, {R"({"enabled":true,"enabled":false})", 422},
                        {"{", 400}};
  for (const Case& c : cases) EXPECT_EQ(post(json_post(c.body)).result_int(), c.status) << c.body;

  // This body is acceptable in itself, so the 415 comes from the missing content type alone.
  Request untyped = json_post(R"({"enabled":false})");
  untyped.erase(boost::beast::http::field::content_type);
  EXPECT_EQ(post(untyped).result_int(), 415u);
}

}  // namespace
}  // namespace dravik::server::web::controllers::system
