#pragma once

#include <cstdint>

namespace dravik::server::services::preview {

// The chunk a block coordinate lies in.
inline constexpr std::int64_t chunk_of(std::int64_t block) { return block >= 0 ? block / 16 : -((-block + 15) / 16); }

}  // namespace dravik::server::services::preview
