/*
 * Checks how a request for an area, given as block bounds or as a list of chunks, becomes
 * forceload commands, touched regions and a label, or a refusal when it covers too many chunks.
 * The plan is a plain value, so no game server is needed: the tests turn its areas into command
 * text and compare. One table fixes exact results, another the size limit, and a last test counts
 * chunks to show that the batches neither overlap nor leave gaps.
 */
#include "server/web/controllers/world/area_plan.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace dravik::tests {
namespace {

using server::services::live_map::forceload_command;
using namespace server::web::controllers::world;

// Bounds are block coordinates and both ends are included, so 0 to 15 is one chunk.
GenerateAreaRequest rectangle(std::int32_t min_x, std::int32_t min_z, std::int32_t max_x, std::int32_t max_z) {
  GenerateAreaRequest request;
  request.min_x = min_x;
  request.min_z = min_z;
  request.max_x = max_x;
  request.max_z = max_z;
  return request;
}

GenerateAreaRequest listed(std::vector<ChunkCoord> chunks) {
  GenerateAreaRequest request = rectangle(-5000, -5000, 5000, 5000);  // ignored beside a list
  request.chunks = std::move(chunks);
  return request;
}

// Keeps the plan's order, because the tables compare commands by position.
std::vector<std::string> commands(const AreaPlan& plan) {
  std::vector<std::string> out;
  for (const auto& area : plan.areas) out.push_back(forceload_command("add", area));
  return out;
}

TEST(AreaPlanTest, CommandsRegionsAndLabels) {
  using Regions = std::vector<RegionCoord>;
  // In the worked example, blocks -384 to 383 are chunks -24 to 23, or 48 on each axis. Steps of
  // 16 chunks make 3 by 3, so 9 commands, with z advancing before x. A region spans 512 blocks, so
  // both axes touch regions -1 and 0, which gives four.
  const struct {
    const char* name;
    GenerateAreaRequest request;
    std::vector<std::string> first_commands;  // the first ones, in order
    std::size_t command_count;
    std::string last_command;
    // Worked out from the bounds and not from the commands: blocks 600 to 520 run backwards as
    // chunks (37 to 32) and send nothing, yet both lie in region 1, which is still listed. From
    // 1024 to 0 the regions run backwards too (2 to 0), so none is.
    Regions regions;
    std::string label;
  } cases[] = {
      {"the worked example", rectangle(-384, -384, 383, 383),
       {"forceload add -384 -384 -129 -129", "forceload add -384 -128 -129 127", "forceload add -384 128 -129 383",
        "forceload add -128 -384 127 -129"},
       9, "forceload add 128 128 383 383", Regions{{-1, -1}, {-1, 0}, {0, -1}, {0, 0}},
       "bounds (-384, -384) to (383, 383)"},
      {"an empty body is chunk (0, 0)", GenerateAreaRequest{}, {"forceload add 0 0 15 15"}, 1,
       "forceload add 0 0 15 15", Regions{{0, 0}}, "bounds (0, 0) to (0, 0)"},
      {"an empty chunk range still lists its region", rectangle(600, 0, 520, 0), {}, 0, "", Regions{{1, 0}},
       "bounds (600, 0) to (520, 0)"},
      {"an empty region range lists none", rectangle(1024, 0, 0, 0), {}, 0, "", Regions{},
       "bounds (1024, 0) to (0, 0)"},
      {"a last step shorter than 16 chunks", rectangle(0, 0, 16 * 17 - 1, 15),
       {"forceload add 0 0 255 15", "forceload add 256 0 271 15"}, 2, "forceload add 256 0 271 15", Regions{{0, 0}},
       "bounds (0, 0) to (271, 15)"},
      {"the border clamps each bound", rectangle(INT32_MIN, 0, -29'999'900, 0),
       {"forceload add -29999984 0 -29999889 15"}, 1, "forceload add -29999984 0 -29999889 15",
       Regions{{-58594, 0}}, "bounds (-29999984, 0) to (-29999900, 0)"},
      {"a list sends one chunk each, duplicates kept, regions once", listed({{0, 0}, {1, 0}, {0, 0}}),
       {"forceload add 0 0", "forceload add 16 0", "forceload add 0 0"}, 3, "forceload add 0 0", Regions{{0, 0}},
       "3 painted chunks"},
      {"a negative chunk rounds down to its region", listed({{-1, 0}}), {"forceload add -16 0"}, 1,
       "forceload add -16 0", Regions{{-1, 0}}, "1 painted chunks"},
      {"a far chunk maps onto the border", listed({{2'000'000, INT32_MIN}}), {"forceload add 29999984 -29999984"}, 1,
       "forceload add 29999984 -29999984", Regions{{58593, -58594}}, "1 painted chunks"},
      {"an empty list sends nothing", listed({}), {}, 0, "", Regions{}, "0 painted chunks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_area(c.request);
    ASSERT_TRUE(plan) << plan.error();
    // The count is asserted before the loop below indexes into the commands, and the last command
    // is read only when there is one.
    const auto sent = commands(*plan);
    ASSERT_EQ(sent.size(), c.command_count);
    for (std::size_t i = 0; i < c.first_commands.size(); ++i) EXPECT_EQ(sent[i], c.first_commands[i]);
    if (!sent.empty()) {
      EXPECT_EQ(sent.back(), c.last_command);
    }
    EXPECT_EQ(plan->regions, c.regions);
    EXPECT_EQ(plan->label, c.label);
  }
}

// The limit of 16384 chunks is 128 by 128 and is itself allowed; one more row gives 128 * 129 =
// 16512. The whole world is first clamped to the border, which leaves 3749999 chunks on each axis,
// and their product needs 64 bits.
TEST(AreaPlanTest, RequestsOverTheChunkLimitAreRefused) {
  const struct {
    const char* name;
    GenerateAreaRequest request;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"a 128 by 128 chunk square", rectangle(0, 0, 2047, 2047), ""},
      {"one chunk row more", rectangle(0, 0, 2047, 2063), "Area too large: 16512 chunks (at most 16384)"},
      {"the whole world", rectangle(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX),
       "Area too large: 14062492500001 chunks (at most 16384)"},
      {"bounds given the wrong way round count all the same",
       rectangle(29'999'984, 0, -29'999'984, 0), "Area too large: 3749999 chunks (at most 16384)"},
      {"a list of 16384", listed(std::vector<ChunkCoord>(16384)), ""},
      {"a list of 16385", listed(std::vector<ChunkCoord>(16385)), "Area too large: 16385 chunks (at most 16384)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_area(c.request);
    if (c.refusal.empty()) {
      EXPECT_TRUE(plan) << plan.error();
    } else {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), c.refusal);
    }
  }
}

TEST(AreaPlanTest, BatchesCoverTheRectangleExactlyOnce) {
  // The first rectangle is 126 by 41 chunks and needs several batches, the second is 2 by 2 wholly
  // below zero, and the third is a single block that still takes its whole chunk.
  for (const auto& request : {rectangle(-1000, -37, 1000, 600), rectangle(-17, -17, -1, -1), rectangle(5, 5, 5, 5)}) {
    auto plan = plan_area(request);
    ASSERT_TRUE(plan);
    std::set<std::pair<int, int>> covered;
    std::size_t total = 0;
    for (const auto& area : plan->areas) {
      // One batch holds at most 16 by 16 chunks; the corners are inclusive, hence the + 1.
      ASSERT_LE((area.x1 - area.x0 + 1) / 16 * ((area.z1 - area.z0 + 1) / 16), 256);
      // The shift rounds down, so block -17 is in chunk -2, where a division by 16 would give -1.
      for (int x = area.x0 >> 4; x <= area.x1 >> 4; ++x) {
        for (int z = area.z0 >> 4; z <= area.z1 >> 4; ++z) {
          covered.insert({x, z});
          ++total;
        }
      }
    }
    const auto chunks = static_cast<std::size_t>(((request.max_x >> 4) - (request.min_x >> 4) + 1) *
                                                 ((request.max_z >> 4) - (request.min_z >> 4) + 1));
    // The total counts repeats and the set does not, so an overlap that hides a gap would pass the
    // first check but fail the second.
    EXPECT_EQ(total, chunks);
    EXPECT_EQ(covered.size(), chunks);
  }
}

}  // namespace
}  // namespace dravik::tests
