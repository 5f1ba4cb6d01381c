// The live map's bodies: generate-area (both spellings, chunk lists),
// boot-and-explore and the world-seed reset. Nothing crashes; an accepted
// area stays within the chunk limit and the world border, its forceloads
// cover exactly the asked chunks at most 256 at a time, and releasing them
// frees each chunk once; an accepted seed can be written as `level-seed`;
// a body written back as JSON reads again to the same request.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "core/json/strict_reader.hpp"
#include "core/model/server_properties.hpp"
#include "core/text/utf8.hpp"
#include "fuzz/fuzz_check.hpp"
#include "server/services/live_map/forced_chunk_ledger.hpp"
#include "server/web/controllers/world/area_plan.hpp"
#include "server/web/controllers/world/map_session_bodies.hpp"
#include "server/web/controllers/world/tile_query.hpp"

namespace world = dravik::server::web::controllers::world;
namespace live_map = dravik::server::services::live_map;
namespace json = dravik::core::json;
using dravik::fuzz::check;

namespace {

// Chunk 1,874,999 starts at block 29,999,984 and ends 15 blocks later, at 29,999,999.
constexpr std::int64_t kMaxBlock = 29'999'999;  // a border chunk's last block

using Chunks = std::set<std::pair<std::int32_t, std::int32_t>>;

// Adds the area's chunks to the set and counts each visit, so a count above the set's size means
// some chunk came up more than once. The shift rounds down for negative blocks too: x from -1 to
// 16 gives chunks -1, 0 and 1.
void add_chunks(const live_map::ForceArea& area, Chunks& into, std::uint64_t& count) {
  for (std::int32_t x = area.x0 >> 4; x <= area.x1 >> 4; ++x) {
    for (std::int32_t z = area.z0 >> 4; z <= area.z1 >> 4; ++z) {
      into.insert({x, z});
      ++count;
    }
  }
}

// Rebuilds the chunk set from the planned areas, compares it with the request's limits, then uses
// it as the expected result for the ledger's hold and release.
void check_plan(const world::GenerateAreaRequest& request, const world::AreaPlan& plan) {
  Chunks asked;
  std::uint64_t sent = 0;
  for (const auto& area : plan.areas) {
    check(area.x0 <= area.x1 && area.z0 <= area.z1, "an area runs from its north-west corner");
    check(area.x0 >= -kMaxBlock && area.x1 <= kMaxBlock && area.z0 >= -kMaxBlock && area.z1 <= kMaxBlock,
          "an area stays within the border");
    // Both ends count, hence the + 1: blocks 0 to 255 are chunks 0 to 15, a side of 16, and 16 by
    // 16 is exactly 256. The sides are 64-bit because the product of two long sides within the
    // border would overflow 32 bits.
    const std::int64_t side_x = (area.x1 >> 4) - (area.x0 >> 4) + 1;
    const std::int64_t side_z = (area.z1 >> 4) - (area.z0 >> 4) + 1;
    check(side_x * side_z <= 256, "one forceload asks for at most 256 chunks");
    check(area.single == request.chunks.has_value(), "a list sends single chunks, a rectangle rectangles");
    add_chunks(area, asked, sent);
  }
  check(sent <= world::kMaxAreaChunks, "a request stays within the chunk limit");
  check(plan.regions.size() <= world::kMaxAreaChunks, "the regions stay within the limit");
  // A list may name the same chunk twice and still gets one area per entry, so sent can exceed the
  // number of distinct chunks. For a rectangle the two must be equal, or two batches would share a
  // chunk.
  if (request.chunks) {
    check(plan.areas.size() == request.chunks->size(), "one forceload per listed chunk");
  } else {
    check(sent == asked.size(), "the batches of a rectangle never overlap");
  }
  for (const auto& region : plan.regions) {
    check(region.rx >= world::kMinRegion && region.rx <= world::kMaxRegion && region.rz >= world::kMinRegion &&
              region.rz <= world::kMaxRegion,
          "a region lies within the border");
  }
  // Held twice, as by two overlapping calls: the first release frees
  // nothing, the second frees every chunk once.
  live_map::ForcedChunkLedger ledger;
  ledger.hold("i", plan.areas);
  ledger.hold("i", plan.areas);
  // Distinct chunks are counted, not holds: neither the second hold nor a chunk listed twice may
  // raise the number.
  check(ledger.held_chunks("i") == asked.size(), "every asked chunk is counted");
  check(ledger.release("i", plan.areas).empty(), "a chunk another call holds stays forced");
  Chunks freed;
  std::uint64_t freed_count = 0;
  // release runs once, before the loop starts, and returns the areas that no call holds any more.
  for (const auto& area : ledger.release("i", plan.areas)) add_chunks(area, freed, freed_count);
  // Equal sets show that the right chunks were freed; the equal count shows that none of them was
  // returned twice.
  check(freed == asked && freed_count == asked.size(), "the last release frees each chunk once");
  check(ledger.held_chunks("i") == 0, "nothing stays counted");
}

// Reads, writes back and reads again before planning, so a request later refused for its size has
// still made the round trip.
void check_generate_area(std::string_view body) {
  auto request = json::read_text(body, world::read_generate_area_request);
  if (!request) return;
  // Each pair of corners mixes camel case and snake case, so the reader must take either spelling
  // key by key.
  nlohmann::json written = {{"minX", request->min_x}, {"min_z", request->min_z}, {"max_x", request->max_x},
                            {"maxZ", request->max_z}};
  // The array is created before the loop so that an empty list is written as [] and stays
  // different from a missing one, which asks for the rectangle.
  if (request->chunks) {
    written["chunks"] = nlohmann::json::array();
    for (const auto& chunk : *request->chunks) written["chunks"].push_back({{"cz", chunk.cz}, {"cx", chunk.cx}});
  }
  auto again = json::read_text(written.dump(), world::read_generate_area_request);
  check(again && *again == *request, "an area body reads back as written");
  auto plan = world::plan_area(*request);
  if (!plan) {
    // Size is the one reason for refusal accepted here; a new kind of refusal in plan_area would
    // need this check changed.
    check(plan.error().starts_with("Area too large: "), "an area is refused only for its size");
    return;
  }
  check_plan(*request, *plan);
}

// Used for the boot and reset bodies alike. A refusal needs a message; an accepted seed is checked
// in the form returned, which is the text meant for the properties file.
void check_seed(std::string_view seed) {
  auto checked = world::checked_level_seed(seed);
  if (!checked) {
    check(!checked.error().empty(), "a refused seed says why");
    return;
  }
  // A line break inside the value would end the `level-seed` line, and the rest would be read as
  // another property.
  check(checked->find('\n') == std::string::npos && checked->find('\r') == std::string::npos,
        "an accepted seed holds no line break");
  check(dravik::core::model::validate_property_entry("level-seed", *checked).has_value(),
        "an accepted seed is a value the game reads");
}

// A body without a seed is valid and leaves nothing to check.
void check_boot(std::string_view body) {
  auto request = json::read_text(body, world::read_boot_and_explore_request);
  if (!request) return;
  if (request->seed) check_seed(*request->seed);
}

// The seed is checked whatever its bytes are, but the round trip needs valid UTF-8 because dump()
// throws on anything else.
void check_reset(std::string_view body) {
  auto request = json::read_text(body, world::read_reset_world_seed_request);
  if (!request) return;
  check_seed(request->seed);
  if (dravik::core::text::is_valid_utf8(request->seed)) {
    const nlohmann::json written = {{"reboot", request->reboot}, {"seed", request->seed}};
    auto again = json::read_text(written.dump(), world::read_reset_world_seed_request);
    check(again && *again == *request, "a reset body reads back as written");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = dravik::fuzz::as_text(data, size);
  check_generate_area(input);
  check_boot(input);
  check_reset(input);
  return 0;
}
