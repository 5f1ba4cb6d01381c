/*
 * Checks that ForcedChunks counts holders per chunk, so that release hands back only the chunks no
 * other hold covers, and held_chunks counts distinct chunks.
 */
#include "server/services/preview_session/forced_chunks.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace dravik::server::services::preview_session {
namespace {

TEST(ForcedChunks, AChunkIsFreedWhenItsLastHolderLetsGo) {
  const std::vector<ChunkRect> first = {{0, 0, 1, 0}};   // chunks (0,0) (1,0)
  const std::vector<ChunkRect> second = {{1, 0, 2, 0}};  // chunks (1,0) (2,0)
  const struct {
    const char* name;
    std::vector<std::vector<ChunkRect>> holds;
    std::vector<ChunkRect> released;
    std::vector<ChunkRect> freed;
    std::size_t still_held;
  } cases[] = {
      {"alone: the whole batch", {first}, first, {{0, 0, 1, 0}}, 0},
      {"overlapped: only what the other does not hold", {first, second}, first, {{0, 0, 0, 0}}, 2},
      {"held twice by one area", {first, first}, first, {}, 2},
      {"never held: freed as asked", {}, first, {{0, 0, 1, 0}}, 0},
  };
  // Overlapped case: the holds count 1, 2 and 1 for chunks 0, 1 and 2. Releasing the first leaves
  // 0, 1 and 1, so chunk 0 is freed and two stay held.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForcedChunks forced;
    for (const auto& hold : c.holds) forced.hold(hold);
    EXPECT_EQ(forced.release(c.released), c.freed);
    EXPECT_EQ(forced.held_chunks(), c.still_held);
  }
}

TEST(ForcedChunks, TheLaterStreamFreesTheRestOnceItsTurnComes) {
  ForcedChunks forced;
  forced.hold({{0, 0, 1, 0}});
  forced.hold({{1, 0, 2, 0}});
  EXPECT_EQ(forced.release({{0, 0, 1, 0}}), (std::vector<ChunkRect>{{0, 0, 0, 0}}));
  // Chunk 1 now has the second hold only, so both chunks come free, as one rectangle.
  EXPECT_EQ(forced.release({{1, 0, 2, 0}}), (std::vector<ChunkRect>{{1, 0, 2, 0}}));
  EXPECT_EQ(forced.held_chunks(), 0U);
}

}  // namespace
}  // namespace dravik::server::services::preview_session
