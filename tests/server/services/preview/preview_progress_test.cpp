/*
 * Pins the exact text debug_text writes for preview progress values. The table test compares whole
 * strings, so a change in field order, spacing, quoting or escaping fails it, while the zoom test
 * searches for one field only. Both tests build on sample_result and change single fields, so a
 * mismatch points at the field that was changed.
 */
#include "server/services/preview/preview_progress.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace dravik::server::services::preview {
namespace {

// Apart from zoom, each field differs from what a default result prints, so a field left out or
// swapped in the text cannot pass unnoticed.
core::world::WorldPreviewResult sample_result() {
  core::world::WorldPreviewResult result;
  result.seed = "42";
  result.radius_blocks = 384;
  result.center_x = 100;
  result.center_z = -50;
  result.zoom = 1.0F;
  result.image_data_url = "data:image/png;base64,AAAA";
  result.biomes_found = {"minecraft:beach", "minecraft:plains"};
  result.min_elevation = 58;
  result.max_elevation = 91;
  result.render_time_ms = 12;
  return result;
}

struct TextCase {
  std::string name;
  PreviewProgress progress;
  std::string expected;
};

TEST(PreviewProgressText, EveryVariantWritesItsNameAndFieldsInOrder) {
  // The defaults are part of what is pinned: min_elevation 320 lies above max_elevation -64, and
  // zoom is 1.0 rather than 0.
  auto empty = core::world::WorldPreviewResult{};
  auto odd_zoom = sample_result();
  odd_zoom.zoom = 0.25F;
  odd_zoom.biomes_found = {};
  auto nan_zoom = sample_result();
  nan_zoom.zoom = std::numeric_limits<float>::quiet_NaN();
  const std::vector<TextCase> cases{
      {"starting", StartingWorker{"Booting headless engine with terrain generator..."},
       R"(StartingWorker { message: "Booting headless engine with terrain generator..." })"},
      {"forceloading", Forceloading{40, "Forceloading terrain area (+/- 24 chunks)..."},
       R"(Forceloading { percent: 40, message: "Forceloading terrain area (+/- 24 chunks)..." })"},
      {"rendering", Rendering{"Extracting region surfaces and rendering top-down map..."},
       R"(Rendering { message: "Extracting region surfaces and rendering top-down map..." })"},
      {"failed escapes", Failed{"a \"quoted\" C:\\path\nline\ttab\x01\x7f end"},
       R"(Failed { error: "a \"quoted\" C:\\path\nline\ttab\u{1}\u{7f} end" })"},
      {"ready", Ready{sample_result()},
       R"(Ready { result: WorldPreviewResult { seed: "42", radius_blocks: 384, center_x: 100, center_z: -50, )"
       R"(zoom: 1.0, image_data_url: "data:image/png;base64,AAAA", )"
       R"(biomes_found: ["minecraft:beach", "minecraft:plains"], min_elevation: 58, max_elevation: 91, )"
       R"(render_time_ms: 12 } })"},
      {"ready empty", Ready{empty},
       R"(Ready { result: WorldPreviewResult { seed: "", radius_blocks: 0, center_x: 0, center_z: 0, zoom: 1.0, )"
       R"(image_data_url: "", biomes_found: [], min_elevation: 320, max_elevation: -64, render_time_ms: 0 } })"},
      {"fractional zoom", Ready{odd_zoom},
       R"(Ready { result: WorldPreviewResult { seed: "42", radius_blocks: 384, center_x: 100, center_z: -50, )"
       R"(zoom: 0.25, image_data_url: "data:image/png;base64,AAAA", biomes_found: [], min_elevation: 58, )"
       R"(max_elevation: 91, render_time_ms: 12 } })"},
      {"not a number", Ready{nan_zoom},
       R"(Ready { result: WorldPreviewResult { seed: "42", radius_blocks: 384, center_x: 100, center_z: -50, )"
       R"(zoom: NaN, image_data_url: "data:image/png;base64,AAAA", )"
       R"(biomes_found: ["minecraft:beach", "minecraft:plains"], min_elevation: 58, max_elevation: 91, )"
       R"(render_time_ms: 12 } })"},
  };
  for (const auto& [name, progress, expected] : cases) {
    EXPECT_EQ(debug_text(progress), expected) << name;
  }
}

TEST(PreviewProgressText, WholeZoomsKeepTheirDecimalPoint) {
  // The comma in each expected text ends the number. 0.2F is about 0.200000003, so printing it
  // with a double's digits would put more digits before the comma and fail, and 8.0F printed as 8
  // would fail too.
  for (auto [zoom, expected] : std::vector<std::pair<float, std::string>>{{8.0F, "zoom: 8.0,"},
                                                                          {0.2F, "zoom: 0.2,"},
                                                                          {2.5F, "zoom: 2.5,"}}) {
    auto result = sample_result();
    result.zoom = zoom;
    EXPECT_NE(debug_text(Ready{result}).find(expected), std::string::npos) << expected;
  }
}

}  // namespace
}  // namespace dravik::server::services::preview
