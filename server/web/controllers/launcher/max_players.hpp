#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace dravik::server::web::controllers::launcher {

// "max-players" of a server.properties file (its last occurrence) as an
// unsigned 32-bit number: an optional "+", then digits. Anything else, an
// unreadable file or a missing key gives 0. The file is scanned for that
// key alone, and only when it changed since its value was last taken (by
// device, inode, size and modification time; a file changed in the last
// few seconds is read every time).
std::uint32_t max_players_from_properties(const std::filesystem::path& path);
std::uint32_t parse_max_players(std::string_view value);

}  // namespace dravik::server::web::controllers::launcher
