/*
 * Checks how the tile route's query text becomes a region, a seed and a force flag, which errors
 * it gives, and which regions lie within the world border.
 */
#include "server/web/controllers/world/tile_query.hpp"

#include <gtest/gtest.h>

namespace dravik::server::web::controllers::world {
namespace {

// A plus sign is a space, so +abc+ is trimmed to abc, and a blank seed is the same as none. The
// decoded ../x is passed on as it is: reading the query does not judge the seed as a path.
TEST(TileQuery, ReadsRegionSeedAndForce) {
  const struct {
    std::string_view query;
    TileQuery expected;
  } cases[] = {
      {"rx=0&rz=0", {0, 0, std::nullopt, false}},
      {"rz=-3&rx=7&force=true&other=x", {7, -3, std::nullopt, true}},
      {"rx=1&rz=2&seed=+abc+&force=false", {1, 2, "abc", false}},
      {"rx=1&rz=2&seed=%20%09", {1, 2, std::nullopt, false}},
      {"rx=1&rz=2&seed=", {1, 2, std::nullopt, false}},
      {"rx=1&rz=2&seed=..%2Fx", {1, 2, "../x", false}},
  };
  for (const auto& c : cases) {
    auto tile = read_tile_query(c.query);
    ASSERT_TRUE(tile.has_value()) << c.query << ": " << tile.error().message;
    EXPECT_EQ(*tile, c.expected) << c.query;
  }
}

// Kind::seed marks a well-formed query with an unusable seed. The final %0D is refused, not
// trimmed like the blanks above, so line breaks have to be looked for before trimming could drop
// them.
TEST(TileQuery, RefusesBadQueriesAndSeeds) {
  using Kind = TileQueryError::Kind;
  const struct {
    std::string_view query;
    Kind kind;
    std::string_view message;
  } cases[] = {
      {"rz=1", Kind::query, "missing field `rx`"},
      {"rx=1", Kind::query, "missing field `rz`"},
      {"rx=a&rz=1", Kind::query, "invalid digit found in string"},
      {"rx=1&rz=1&force=1", Kind::query, "provided string was not `true` or `false`"},
      {"rx=1&rz=1&rx=1", Kind::query, "duplicate field `rx`"},
      {"rx=1&rz=1&seed=a&seed=b", Kind::query, "duplicate field `seed`"},
      {"rx=4294967296&rz=1", Kind::query, "number too large to fit in target type"},
      {"rx=1&rz=1&seed=a%0Ab", Kind::seed, "Property values must not contain line breaks."},
      {"rx=1&rz=1&seed=abc%0D", Kind::seed, "Property values must not contain line breaks."},
      {"rx=1&rz=1&seed=abc%5C", Kind::seed, "Property values must not end in a single backslash."},
  };
  for (const auto& c : cases) {
    auto tile = read_tile_query(c.query);
    ASSERT_FALSE(tile.has_value()) << c.query;
    EXPECT_EQ(tile.error().kind, c.kind) << c.query;
    EXPECT_EQ(tile.error().message, c.message) << c.query;
  }
}

// A region is 512 blocks wide. Region 58593 starts at block 29999616, inside the 30 million
// border, and 58594 at 30000128, beyond it. On the negative side -58594 still reaches -29999617,
// while -58595 ends at -30000129.
TEST(TileQuery, WorldBorderBoundsRegions) {
  EXPECT_TRUE(region_within_border(-58594, 58593));
  EXPECT_TRUE(region_within_border(0, 0));
  EXPECT_FALSE(region_within_border(-58595, 0));
  EXPECT_FALSE(region_within_border(0, 58594));
  EXPECT_FALSE(region_within_border(2147483647, -2147483648));
}

}  // namespace
}  // namespace dravik::server::web::controllers::world
