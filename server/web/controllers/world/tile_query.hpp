#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dravik::server::web::controllers::world {

// Region indices whose blocks lie within the world border (+-29,999,984).
inline constexpr std::int32_t kMinRegion = -58594;
inline constexpr std::int32_t kMaxRegion = 58593;

struct TileQuery {
  std::int32_t rx = 0;
  std::int32_t rz = 0;
  std::optional<std::string> seed;  // trimmed; none when absent or blank
  bool force = false;

  friend bool operator==(const TileQuery&, const TileQuery&) = default;
};

// Why a tile query is refused.
struct TileQueryError {
  enum class Kind {
    query,  // the query string itself: 400 "Failed to deserialize query string: {reason}"
    seed,   // a seed that cannot be a world's seed (a line break): 400 with the sentence
  };
  Kind kind = Kind::query;
  std::string message;
};

// `rx` and `rz` required 32-bit integers, `seed` text, `force` "true" or
// "false"; other keys ignored.
std::expected<TileQuery, TileQueryError> read_tile_query(std::string_view query);

// A seed as a world's seed may be: no CR or LF anywhere, and trimmed it
// must fit a server.properties value. The error is a sentence.
std::expected<void, std::string> validate_seed(std::string_view seed);

// Whether the region has blocks inside the world border.
bool region_within_border(std::int32_t rx, std::int32_t rz);

}  // namespace dravik::server::web::controllers::world
