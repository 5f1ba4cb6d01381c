#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace dravik::server::web::controllers::launcher {

// "max-players" of a server.properties file (its last occurrence) as an
// unsigned 32-bit number: an optional "+", then digits. Anything else, an
// unreadable file or a missing key gives 0. The file is scanned for that
// key alone, and only when it changed since its value was last taken (by
// device, inode, size and change time, which its owner cannot set; a file
// whose change time is less than a few seconds before `now` is read every
// time).
std::uint32_t max_players_from_properties(const std::filesystem::path& path,
                                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
std::uint32_t parse_max_players(std::string_view value);

}  // namespace dravik::server::web::controllers::launcher
