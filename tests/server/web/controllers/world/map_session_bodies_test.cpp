/*
 * Feeds JSON texts to the readers for the generate-area, boot-and-explore and reset-seed bodies
 * and compares the resulting requests or the exact error messages. Reading settles names, types
 * and required fields. Whether a seed may be written is a separate, later step, checked here on
 * plain strings through checked_level_seed, so the readers hand seeds on unchanged.
 */
#include "server/web/controllers/world/map_session_bodies.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json/strict_reader.hpp"

namespace dravik::server::web::controllers::world {
namespace {

template <class Reader>
auto read(std::string_view body, const Reader& reader) {
  return core::json::read_text(body, reader);
}

// The chunks argument keeps an absent list apart from an empty one, and the comparisons below
// depend on that difference.
GenerateAreaRequest area(std::int32_t min_x, std::int32_t min_z, std::int32_t max_x, std::int32_t max_z,
                         std::optional<std::vector<ChunkCoord>> chunks = std::nullopt) {
  return GenerateAreaRequest{min_x, min_z, max_x, max_z, std::move(chunks)};
}

// Bounds that are left out become 0. A null list reads as absent, while an empty list stays an
// empty list. Unknown members are skipped, both at the top level and inside a chunk.
TEST(MapSessionBodies, GenerateAreaTakesBothSpellings) {
  const struct {
    std::string_view body;
    GenerateAreaRequest expected;
  } cases[] = {
      {"{}", area(0, 0, 0, 0)},
      {R"({"minX":-1,"minZ":-2,"maxX":3,"maxZ":4})", area(-1, -2, 3, 4)},
      {R"({"min_x":-1,"min_z":-2,"max_x":3,"max_z":4,"other":[1]})", area(-1, -2, 3, 4)},
      {R"({"minX":5,"chunks":null})", area(5, 0, 0, 0)},
      {R"({"chunks":[]})", area(0, 0, 0, 0, std::vector<ChunkCoord>{})},
      {R"({"chunks":[{"cx":-1,"cz":2147483647,"x":0}],"maxZ":9})",
       area(0, 0, 0, 9, std::vector<ChunkCoord>{{-1, 2147483647}})},
  };
  for (const auto& c : cases) {
    auto request = read(c.body, read_generate_area_request);
    ASSERT_TRUE(request) << c.body << ": " << request.error().message;
    EXPECT_EQ(*request, c.expected) << c.body;
  }
}

// Errors use the camel case name even if the other spelling was sent. The column is where reading
// stopped: for the first body it is 17, the closing quote of the repeated name, and for a chunk
// without cz it is 19, that chunk's closing brace. 2147483648 is one above the largest 32-bit
// integer.
TEST(MapSessionBodies, BodiesRefusedByTheReader) {
  const struct {
    std::string_view body;
    std::string_view error;
  } cases[] = {
      {R"({"minX":1,"min_x":1})", "duplicate field `minX` at line 1 column 17"},
      {R"({"max_z":1,"maxZ":1})", "duplicate field `maxZ` at line 1 column 17"},
      {R"({"chunks":[{"cx":1}]})", "missing field `cz` at line 1 column 19"},
      {R"({"chunks":[{"cz":1}]})", "missing field `cx` at line 1 column 19"},
      {R"({"minX":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 18"},
      {R"({"chunks":{}})", "invalid type: map, expected a sequence at line 1 column 10"},
  };
  for (const auto& c : cases) {
    auto request = read(c.body, read_generate_area_request);
    ASSERT_FALSE(request) << c.body;
    EXPECT_EQ(request.error().message, c.error) << c.body;
  }
}

// The boot body has no second spelling for its mods, so selected_mods is skipped as unknown and
// its wrong type does no harm. A null seed means none there, but the reset body insists on a
// string, which may be empty; its reboot flag defaults to false.
TEST(MapSessionBodies, BootAndResetBodies) {
  auto boot = read(R"({"seed":null,"selected_mods":5,"selectedMods":["a"]})", read_boot_and_explore_request);
  ASSERT_TRUE(boot) << boot.error().message;
  EXPECT_EQ(*boot, (BootAndExploreRequest{std::nullopt, std::vector<std::string>{"a"}}));
  EXPECT_EQ(read(R"({"seed":" 7 "})", read_boot_and_explore_request)->seed, " 7 ");
  EXPECT_EQ(read(R"({"seed":"1","seed":"2"})", read_boot_and_explore_request).error().message,
            "duplicate field `seed` at line 1 column 18");

  EXPECT_EQ(*read(R"({"seed":""})", read_reset_world_seed_request), (ResetWorldSeedRequest{"", false}));
  EXPECT_EQ(*read(R"({"seed":"x","reboot":true})", read_reset_world_seed_request), (ResetWorldSeedRequest{"x", true}));
  EXPECT_EQ(read(R"({"reboot":true})", read_reset_world_seed_request).error().message,
            "missing field `seed` at line 1 column 15");
  EXPECT_EQ(read(R"({"seed":null})", read_reset_world_seed_request).error().message,
            "invalid type: null, expected a string at line 1 column 12");
}

// Outer spaces are trimmed and inner ones kept, yet a trailing carriage return is refused rather
// than trimmed away. The backslash cases follow Java properties syntax, where a backslash at the
// end continues the line and backslash-u needs four hex digits. A complete escape passes through
// without being decoded.
TEST(MapSessionBodies, SeedsThatMayBeWritten) {
  const struct {
    std::string_view seed;
    std::optional<std::string> accepted;  // none: refused
  } cases[] = {
      {"  -42 ", "-42"},
      {"", ""},
      {"   ", ""},
      {"a b", "a b"},
      {"a\nb", std::nullopt},
      {"abc\r", std::nullopt},
      {"ends\\", std::nullopt},
      {"bad\\u12", std::nullopt},
      {"ok\\u0041", "ok\\u0041"},
  };
  for (const auto& c : cases) {
    auto checked = checked_level_seed(c.seed);
    if (c.accepted) {
      ASSERT_TRUE(checked) << c.seed << ": " << checked.error();
      EXPECT_EQ(*checked, *c.accepted);
    } else {
      // The wording is left open; a refusal just has to give some reason.
      ASSERT_FALSE(checked) << c.seed;
      EXPECT_FALSE(checked.error().empty());
    }
  }
}

}  // namespace
}  // namespace dravik::server::web::controllers::world
