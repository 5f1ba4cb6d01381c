/*
 * Checks how plan_viewport cuts a rectangle of blocks into batches that one forceload command can
 * take. The plan clamps the rectangle to the world border, widens it to whole chunks, and fails
 * with a message when the area is over the cap. The tests compare the batches as command text or
 * as ChunkRect values, and expect_exact_cover walks the chunks of a plan to find gaps and
 * overlaps.
 */
#include "server/services/preview_session/viewport_batches.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/services/preview/preview_worker.hpp"

namespace dravik::server::services::preview_session {
namespace {

std::vector<std::string> commands_of(const ViewportPlan& plan) {
  std::vector<std::string> commands;
  for (const auto& batch : plan.batches) commands.push_back(forceload_add_text(batch));
  return commands;
}

// Every batch fits one command, and the batches together are exactly the
// chunks of the clamped rectangle, each once.
void expect_exact_cover(const ViewportPlan& plan) {
  std::set<std::pair<std::int64_t, std::int64_t>> covered;
  std::uint64_t total = 0;
  for (const auto& batch : plan.batches) {
    EXPECT_LE(batch.chunk_count(), 256U);
    EXPECT_GE(batch.chunk_count(), 1U);
    for (auto x = batch.x0; x <= batch.x1; ++x) {
      // insert reports false for a chunk already in the set, which is how an overlap between
      // batches shows.
      for (auto z = batch.z0; z <= batch.z1; ++z) EXPECT_TRUE(covered.insert({x, z}).second) << x << "," << z;
    }
    total += batch.chunk_count();
  }
  EXPECT_EQ(total, plan.chunks);
  if (plan.chunks == 0) return;
  const auto x0 = preview::chunk_of(plan.min_x), x1 = preview::chunk_of(plan.max_x);
  const auto z0 = preview::chunk_of(plan.min_z), z1 = preview::chunk_of(plan.max_z);
  for (auto x = x0; x <= x1; ++x) {
    for (auto z = z0; z <= z1; ++z) EXPECT_TRUE(covered.contains({x, z})) << x << "," << z;
  }
}

// Commands name whole chunks while the plan keeps the clamped blocks: block 5 gives 0 to 15, yet
// min_x stays 5. At the western border both ends fall in chunk -1874999, which starts at block
// -29999984, so one command remains.
TEST(ViewportBatches, PlansTheViewportAsTheGameTakesIt) {
  const struct {
    const char* name;
    std::int32_t min_x, min_z, max_x, max_z;
    std::vector<std::string> first_and_last;  // empty: no command
    std::size_t count;
    std::int32_t clamped_min_x;
  } cases[] = {
      {"worked example", -384, -384, 383, 383,
       {"forceload add -384 -384 -129 -129\n", "forceload add 128 128 383 383\n"}, 9, -384},
      {"one block", 5, 5, 5, 5, {"forceload add 0 0 15 15\n", "forceload add 0 0 15 15\n"}, 1, 5},
      {"33 chunks on X", 0, 0, 33 * 16 - 1, 0,
       {"forceload add 0 0 255 15\n", "forceload add 512 0 527 15\n"}, 3, 0},
      {"empty X range", 40, 0, 20, 0, {}, 0, 40},
      {"past the western border", -30'000'000, 0, -29'999'980, 0,
       {"forceload add -29999984 0 -29999969 15\n", "forceload add -29999984 0 -29999969 15\n"}, 1, -29'999'984},
      {"negative blocks round down", -1, -17, -1, -17, {"forceload add -16 -32 -1 -17\n", "forceload add -16 -32 -1 -17\n"}, 1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_viewport(c.min_x, c.min_z, c.max_x, c.max_z);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const auto commands = commands_of(*plan);
    ASSERT_EQ(commands.size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(commands.front(), c.first_and_last[0]);
      EXPECT_EQ(commands.back(), c.first_and_last[1]);
    }
    EXPECT_EQ(plan->min_x, c.clamped_min_x);
    expect_exact_cover(*plan);
  }
}

TEST(ViewportBatches, WorkedExampleStepsXOutsideAndZInside) {
  // Block -384 starts chunk -24 and block 383 ends chunk 23, so each axis has 48 chunks in three
  // steps of 16.
  auto plan = plan_viewport(-384, -384, 383, 383);
  ASSERT_TRUE(plan.has_value());
  const std::vector<ChunkRect> expected = {
      {-24, -24, -9, -9}, {-24, -8, -9, 7}, {-24, 8, -9, 23},  //
      {-8, -24, 7, -9},   {-8, -8, 7, 7},   {-8, 8, 7, 23},    //
      {8, -24, 23, -9},   {8, -8, 23, 7},   {8, 8, 23, 23},
  };
  EXPECT_EQ(plan->batches, expected);
  EXPECT_EQ(plan->chunks, 48U * 48U);
}

// The size is taken after clamping and needs 64 bits: the full int32 range is cut to chunks
// -1874999 to 1874999, 3749999 on each axis, and the square of that is the count in the message.
// At the edge, 128 x 128 = 16384 is allowed, while one more block on Z opens a new row and gives
// 128 x 129 = 16512.
TEST(ViewportBatches, AreasOverTheCapAreRefusedWithTheirSize) {
  const struct {
    std::int32_t min_x, min_z, max_x, max_z;
    std::string error;  // empty: allowed
  } cases[] = {
      {0, 0, 128 * 16 - 1, 128 * 16 - 1, ""},                                   // 16384 exactly
      {0, 0, 128 * 16 - 1, 128 * 16, "Area too large: 16512 chunks (at most 16384)"},
      {0, 0, 16385 * 16 - 1, 0, "Area too large: 16385 chunks (at most 16384)"},
      {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min(),
       std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(),
       "Area too large: 14062492500001 chunks (at most 16384)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto plan = plan_viewport(c.min_x, c.min_z, c.max_x, c.max_z);
    if (c.error.empty()) {
      ASSERT_TRUE(plan.has_value());
      EXPECT_EQ(plan->chunks, kMaxAreaChunks);
      expect_exact_cover(*plan);
    } else {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace dravik::server::services::preview_session
