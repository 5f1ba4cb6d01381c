/*
 * Checks how forced chunks are shared between overlapping calls on one instance. Areas are given
 * in block coordinates but counted by 16-block chunks, and a release returns the areas whose
 * chunks nobody on that instance holds any more. The tests turn those areas into command text, so
 * both their shapes and their order are compared.
 */
#include "server/services/live_map/forced_chunk_ledger.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dravik::server::services::live_map {
namespace {

ForceArea rect(std::int32_t x0, std::int32_t z0, std::int32_t x1, std::int32_t z1) { return {x0, z0, x1, z1, false}; }
// The last field marks a single block, which the command prints as one coordinate pair instead of
// two.
ForceArea block(std::int32_t x, std::int32_t z) { return {x, z, x, z, true}; }

std::vector<std::string> removes(const std::vector<ForceArea>& areas) {
  std::vector<std::string> out;
  for (const auto& area : areas) out.push_back(forceload_command("remove", area));
  return out;
}

TEST(ForcedChunkLedger, CommandsKeepTheirNumbers) {
  EXPECT_EQ(forceload_command("add", block(-16, 29999984)), "forceload add -16 29999984");
  EXPECT_EQ(forceload_command("remove", rect(-384, -384, -129, -129)), "forceload remove -384 -384 -129 -129");
}

TEST(ForcedChunkLedger, ReleasesOnlyWhatNoOtherCallHolds) {
  using Areas = std::vector<ForceArea>;
  // In the corner case the areas share chunk (1, 1). Releasing the first therefore leaves an L of
  // three chunks, given back as the row z 0 to 15 and the single chunk at x 0 to 15, z 16 to 31.
  const struct {
    const char* name;
    Areas first;   // held first, released first
    Areas second;  // held second (before the first is released), released last
    std::vector<std::string> first_release;
    std::vector<std::string> second_release;
  } cases[] = {
      {"apart", {rect(0, 0, 31, 31)}, {rect(64, 64, 79, 79)}, {"forceload remove 0 0 31 31"},
       {"forceload remove 64 64 79 79"}},
      {"overlapping in one corner", {rect(0, 0, 31, 31)}, {rect(16, 16, 47, 47)},
       {"forceload remove 0 0 31 15", "forceload remove 0 16 15 31"}, {"forceload remove 16 16 47 47"}},
      {"the same area twice", {rect(-32, -32, -1, -1)}, {rect(-32, -32, -1, -1)}, {},
       {"forceload remove -32 -32 -1 -1"}},
      {"a hole in the middle of a row", {rect(0, 0, 47, 15)}, {block(16, 0)},
       {"forceload remove 0 0 15 15", "forceload remove 32 0 47 15"}, {"forceload remove 16 0"}},
      {"two blocks of one chunk: its second frees it", {block(0, 0), block(5, 5), block(16, 0)}, {},
       {"forceload remove 5 5", "forceload remove 16 0"}, {}},
      {"nothing held", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForcedChunkLedger ledger;
    ledger.hold("a", c.first);
    ledger.hold("a", c.second);
    ledger.hold("other", c.first);  // another instance's server is another world
    EXPECT_EQ(removes(ledger.release("a", c.first)), c.first_release);
    EXPECT_EQ(removes(ledger.release("a", c.second)), c.second_release);
    EXPECT_EQ(ledger.held_chunks("a"), 0U);
    // With the count already at zero, a repeated release must yield no commands.
    EXPECT_EQ(removes(ledger.release("a", c.first)), std::vector<std::string>{}) << "released once";
    ledger.release("other", c.first);
    EXPECT_EQ(ledger.held_chunks("other"), 0U);
  }
}

// Chunk (0, 0) is held twice, so its first copy frees nothing and its command comes after the one
// for 16 0.
TEST(ForcedChunkLedger, ADuplicateInOneCallIsReleasedWithItsLastCopy) {
  ForcedChunkLedger ledger;
  const std::vector<ForceArea> painted{block(0, 0), block(16, 0), block(0, 0)};
  ledger.hold("a", painted);
  EXPECT_EQ(ledger.held_chunks("a"), 2U);
  EXPECT_EQ(removes(ledger.release("a", painted)),
            (std::vector<std::string>{"forceload remove 16 0", "forceload remove 0 0"}));
}

}  // namespace
}  // namespace dravik::server::services::live_map
