/*
 * Checks the readers for the viewport and ensure-session bodies, and the JSON replies of the
 * session routes. The reading tests are tables of ReadCase rows run by expect_reads, which takes
 * the reader as an argument and so serves both request types. Replies are compared as dumped text,
 * which pins the order of their members as well as their values.
 */
#include "server/web/controllers/world/session_requests.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json/strict_reader.hpp"

namespace dravik::server::web::controllers::world {
namespace {

StreamViewportRequest viewport(std::string seed, std::int32_t min_x, std::int32_t min_z, std::int32_t max_x,
                               std::int32_t max_z) {
  return {std::move(seed), min_x, min_z, max_x, max_z};
}

// One body and what reading it gives: the request, or an error starting
// with `error`.
template <class Request>
struct ReadCase {
  std::string_view body;
  // No value here means that the body must be refused.
  std::optional<Request> expected;
  // Looked at for refused bodies alone. An empty prefix matches whatever message comes, so a
  // refusal row has to name its error to test it.
  std::string_view error = "";
};

template <class Request, class Reader, std::size_t N>
void expect_reads(const ReadCase<Request> (&cases)[N], const Reader& reader) {
  for (const auto& c : cases) {
    // Names the body in each failure message, since the assertions below are shared by all the
    // rows.
    SCOPED_TRACE(c.body);
    auto read = core::json::read_text(c.body, reader);
    if (c.expected) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_EQ(*read, *c.expected);
    } else {
      ASSERT_FALSE(read.has_value());
      // Comparing the start leaves out the line and column that follow, and lets a row say just
      // invalid type.
      EXPECT_TRUE(read.error().message.starts_with(c.error)) << read.error().message;
    }
  }
}

// The two spellings may be mixed within one body, but a bound given twice is refused under its
// camel case name, even with equal values. Unlike generate-area, which fills in 0, all four bounds
// are required. A fraction is not rounded, null is not taken as 0, and a bare array of four
// numbers is no substitute for names.
TEST(SessionRequests, ViewportBoundsTakeEitherNameOnce) {
  const ReadCase<StreamViewportRequest> cases[] = {
      {R"({"minX":-1,"minZ":-2,"maxX":3,"maxZ":4})", viewport("", -1, -2, 3, 4)},
      {R"({"min_x":-1,"min_z":-2,"max_x":3,"max_z":4,"seed":" 9 ","extra":{}})", viewport(" 9 ", -1, -2, 3, 4)},
      {R"({"min_x":1,"minZ":2,"max_x":3,"maxZ":4})", viewport("", 1, 2, 3, 4)},
      {R"({"minX":1,"minZ":2,"maxX":3})", std::nullopt, "missing field `maxZ`"},
      {R"({"minZ":2,"maxX":3,"maxZ":4})", std::nullopt, "missing field `minX`"},
      {R"({"minX":1,"min_x":1,"minZ":2,"maxX":3,"maxZ":4})", std::nullopt, "duplicate field `minX`"},
      {R"({"max_z":1,"max_z":1,"minX":1,"minZ":2,"maxX":3})", std::nullopt, "duplicate field `maxZ`"},
      {R"({"minX":1.5,"minZ":2,"maxX":3,"maxZ":4})", std::nullopt, "invalid type"},
      {R"({"minX":null,"minZ":2,"maxX":3,"maxZ":4})", std::nullopt, "invalid type"},
      {R"({"seed":7,"minX":1,"minZ":2,"maxX":3,"maxZ":4})", std::nullopt, "invalid type"},
      {R"([1,2,3,4])", std::nullopt, "invalid type"},
  };
  expect_reads(cases, read_stream_viewport_request);
}

// selected_mods is skipped as unknown, so with selectedMods null the request equals the one from
// an empty body. An empty body is enough, as neither member is required.
TEST(SessionRequests, EnsureKnowsOnlyTheCamelCaseNames) {
  const ReadCase<EnsureSessionRequest> cases[] = {
      {"{}", EnsureSessionRequest{}},
      {R"({"seed":"42","selectedMods":["a.jar"]})", EnsureSessionRequest{"42", std::vector<std::string>{"a.jar"}}},
      {R"({"selected_mods":["a.jar"],"selectedMods":null})", EnsureSessionRequest{}},
      {R"({"seed":"1","seed":"1"})", std::nullopt, "duplicate field `seed`"},
      {R"({"selectedMods":[1]})", std::nullopt, "invalid type"},
  };
  expect_reads(cases, read_ensure_session_request);
}

// Members come out alphabetically, so isBusy stands before isReady although the initializer gives
// port, ready and busy in that order. The live server's reply has port 0 and the extra
// isLiveServer flag, which the warm session's lacks.
TEST(SessionRequests, RepliesKeepTheirMemberOrder) {
  EXPECT_EQ(warm_session_json({25570, true, false}).dump(),
            R"({"ok":true,"session":{"isBusy":false,"isReady":true,"port":25570}})");
  EXPECT_EQ(live_session_json().dump(),
            R"({"ok":true,"session":{"isBusy":false,"isLiveServer":true,"isReady":true,"port":0}})");
  EXPECT_EQ(session_message_json("done").dump(), R"({"message":"done","ok":true})");
  GenerateAreaResult area{2, "Chunk generation scheduled for area", {{-1, 0}, {0, 0}}};
  EXPECT_EQ(generate_area_json(area).dump(),
            R"({"batches":2,"message":"Chunk generation scheduled for area","ok":true,"regions":[{"rx":-1,"rz":0},{"rx":0,"rz":0}]})");
}

}  // namespace
}  // namespace dravik::server::web::controllers::world
