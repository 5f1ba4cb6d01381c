#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace dravik::server::web::controllers::launcher {

// "max-players" of a server.properties file (its last occurrence) as an
// unsigned 32-bit number: an optional "+", then digits. Anything else, an
// unreadable file or a missing key gives 0. The file is scanned for that
// key alone: once per version of it (by device, inode, size and change
// time, which its owner cannot set) that had settled, a few seconds old at
// `now`, when read; otherwise at most once a second, the value read last
// being served in between. `now` is the clock the times are taken from.
std::uint32_t max_players_from_properties(const std::filesystem::path& path,
                                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
std::uint32_t parse_max_players(std::string_view value);

}  // namespace dravik::server::web::controllers::launcher
