/*
 * Checks how preview and pregeneration bodies turn into the one request type they share, and how
 * the replies are written. Each body passes two stages: a strict reader deals with names and
 * types, then a bounding step applies limits and checks the seed. The routes differ in spellings,
 * default radius and treatment of small values, so each has its own table. The last test fixes the
 * exact text of the replies, including key order and number format.
 */
#include "server/web/controllers/world/preview_requests.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json/strict_reader.hpp"
#include "core/json/writer.hpp"

namespace dravik::server::web::controllers::world {
namespace {

using services::preview::WorldPreviewRequest;

// Runs both stages as one. The read prefix marks errors from the first stage, so a table row also
// states which stage has to refuse the body.
std::expected<WorldPreviewRequest, std::string> preview_of(std::string_view body) {
  auto read = core::json::read_text(body, read_preview_request);
  if (!read) return std::unexpected("read: " + read.error().message);
  return bounded_preview_request(std::move(*read));
}

// Writes all the bounded values out in full, so each expected row also pins the defaults of
// members its body leaves out.
WorldPreviewRequest request(std::string seed, std::int32_t radius, std::int32_t x, std::int32_t z, float zoom,
                            std::optional<std::vector<std::string>> mods = std::nullopt) {
  WorldPreviewRequest made;
  made.seed = std::move(seed);
  made.radius_blocks = radius;
  made.center_x = x;
  made.center_z = z;
  made.zoom = zoom;
  made.selected_mods = std::move(mods);
  return made;
}

// The radius defaults to 384 and is kept within 1 to 4096, so 0 becomes 1. The chunk spellings are
// plain aliases: radius_chunks 24 means 24 blocks, with no factor of 16. Centres are clamped to
// 29999984 on either side, and values exactly on that edge pass unchanged. Seeds keep their outer
// spaces.
TEST(PreviewRequests, PreviewBodiesTakeAliasesAndBounds) {
  const std::vector<std::string> mods{"terralith.jar"};
  const struct {
    std::string_view body;
    WorldPreviewRequest expected;
  } cases[] = {
      {"{}", request("", 384, 0, 0, 1.0F)},
      {R"({"radius_chunks":24})", request("", 24, 0, 0, 1.0F)},
      {R"({"radiusChunks":24,"centerX":-5,"center_z":9,"zoom":2.5})", request("", 24, -5, 9, 2.5F)},
      {R"({"seed":"123","selectedMods":["terralith.jar"]})", request("123", 384, 0, 0, 1.0F, mods)},
      {R"({"selected_mods":["terralith.jar"]})", request("", 384, 0, 0, 1.0F, mods)},
      {R"({"selected_mods":null,"unknown":[1]})", request("", 384, 0, 0, 1.0F)},
      {R"({"radius_blocks":0})", request("", 1, 0, 0, 1.0F)},
      {R"({"radiusBlocks":2147483647})", request("", 4096, 0, 0, 1.0F)},
      {R"({"center_x":2147483647,"centerZ":-2147483648})", request("", 384, 29999984, -29999984, 1.0F)},
      {R"({"center_x":-29999984,"centerZ":29999984})", request("", 384, -29999984, 29999984, 1.0F)},
      {R"({"seed":"  spaced  "})", request("  spaced  ", 384, 0, 0, 1.0F)},
  };
  for (const auto& c : cases) {
    auto read = preview_of(c.body);
    ASSERT_TRUE(read.has_value()) << c.body << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.body;
  }
}

// The number limits are split between the stages: 2147483648 does not fit 32 bits and fails in the
// reader, whereas -1 fits and is refused while bounding. Null is refused for the seed, zoom and
// centre, although the mods list accepts it. Any radius alias is reported as radius_blocks.
TEST(PreviewRequests, PreviewBodiesRefused) {
  const struct {
    std::string_view body;
    std::string_view error;
  } cases[] = {
      {R"({"radius_blocks":1,"radiusBlocks":1})", "read: duplicate field `radius_blocks` at line 1 column 33"},
      {R"({"radiusChunks":1,"radius_chunks":1})", "read: duplicate field `radius_blocks` at line 1 column 33"},
      {R"({"centerX":1,"center_x":1})", "read: duplicate field `center_x` at line 1 column 23"},
      {R"({"seed":12345})", "read: invalid type: integer `12345`, expected a string at line 1 column 13"},
      {R"({"seed":null})", "read: invalid type: null, expected a string at line 1 column 12"},
      {R"({"zoom":null})", "read: invalid type: null, expected f32 at line 1 column 12"},
      {R"({"center_z":null})", "read: invalid type: null, expected i32 at line 1 column 16"},
      {R"({"radius_blocks":2147483648})",
       "read: invalid value: integer `2147483648`, expected i32 at line 1 column 27"},
      {R"({"radius_blocks":-1})", "The preview radius must not be negative."},
      {R"({"seed":"a\nb"})", "Property values must not contain line breaks."},
      {R"({"seed":"abc\r"})", "Property values must not contain line breaks."},
  };
  for (const auto& c : cases) {
    auto read = preview_of(c.body);
    ASSERT_FALSE(read.has_value()) << c.body;
    EXPECT_EQ(read.error(), c.error) << c.body;
  }
}

// Here the default is 512, and a radius of 0 or below falls back to it, where the preview would
// raise 0 to 1 and refuse -5. Snake case names are skipped as unknown, so their values leave the
// defaults in place, and a null seed counts as absent. The upper limits match the preview's: 99999
// becomes 4096.
TEST(PreviewRequests, PregenerationReadsCamelCaseOnly) {
  const struct {
    std::string_view body;
    WorldPreviewRequest generation;
  } cases[] = {
      {"{}", request("", 512, 0, 0, 1.0F)},
      {R"({"radiusBlocks":0})", request("", 512, 0, 0, 1.0F)},
      {R"({"radiusBlocks":-5})", request("", 512, 0, 0, 1.0F)},
      {R"({"radiusBlocks":100,"centerX":-7,"centerZ":8,"seed":"x"})", request("x", 100, -7, 8, 1.0F)},
      {R"({"radius_blocks":100,"center_x":50,"center_z":50})", request("", 512, 0, 0, 1.0F)},
      {R"({"seed":null})", request("", 512, 0, 0, 1.0F)},
      {R"({"radiusBlocks":99999,"centerX":40000000})", request("", 4096, 29999984, 0, 1.0F)},
  };
  for (const auto& c : cases) {
    auto read = core::json::read_text(c.body, read_pregenerate_request);
    ASSERT_TRUE(read.has_value()) << c.body << ": " << read.error().message;
    auto generation = pregeneration_request(*read);
    ASSERT_TRUE(generation.has_value()) << c.body << ": " << generation.error();
    EXPECT_EQ(*generation, c.generation) << c.body;
  }
  EXPECT_EQ(core::json::read_text(R"({"centerX":1,"centerX":2})", read_pregenerate_request).error().message,
            "duplicate field `centerX` at line 1 column 22");
  EXPECT_EQ(core::json::read_text(R"({"radiusBlocks":"5"})", read_pregenerate_request).error().message,
            "invalid type: string \"5\", expected i32 at line 1 column 19");
  // A line break is valid JSON text, so the reader lets it through and the bounding step has to
  // refuse it.
  auto line_break = core::json::read_text(R"({"seed":"a\nb"})", read_pregenerate_request);
  ASSERT_TRUE(line_break.has_value());
  EXPECT_FALSE(pregeneration_request(*line_break).has_value());
}

TEST(PreviewRequests, RepliesKeepTheirKeyOrder) {
  core::world::WorldPreviewResult result;
  result.seed = "s";
  result.radius_blocks = 24;
  result.center_x = -1;
  result.center_z = 2;
  // 0.2 has no exact float value; widened to double it would print as 0.20000000298 and so on. The
  // reply must show the short form.
  result.zoom = 0.2F;
  result.image_data_url = "data:image/png;base64,AA==";
  result.biomes_found = {"minecraft:desert", "minecraft:plains"};
  result.min_elevation = 60;
  result.max_elevation = 90;
  result.render_time_ms = 17;
  // Compared as text because a comparison of JSON values would not notice a changed key order.
  // This reply keeps the order in which the members are listed, not an alphabetical one.
  EXPECT_EQ(core::json::to_compact(preview_result_json(result)),
            R"({"seed":"s","radius_blocks":24,"center_x":-1,"center_z":2,"zoom":0.2,)"
            R"("image_data_url":"data:image/png;base64,AA==","biomes_found":["minecraft:desert","minecraft:plains"],)"
            R"("min_elevation":60,"max_elevation":90,"render_time_ms":17})");
  // JSON has no notation for NaN or infinity, so the zoom becomes null.
  for (const float zoom : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    result.zoom = zoom;
    EXPECT_TRUE(preview_result_json(result).at("zoom").is_null());
  }
  // A whole number keeps its fraction, so the zoom still reads as a floating-point value.
  result.zoom = 8.0F;
  EXPECT_EQ(core::json::to_compact(preview_result_json(result).at("zoom")), "8.0");

  // Unlike the preview reply, this one has its keys in alphabetical order.
  EXPECT_EQ(core::json::to_compact(pregeneration_started_json(request("", 512, 3, -4, 1.0F))),
            R"({"centerX":3,"centerZ":-4,"message":"Pre-generation started in background (radius: 512 blocks).",)"
            R"("ok":true,"radiusBlocks":512,"status":"started"})");
}

}  // namespace
}  // namespace dravik::server::web::controllers::world
