#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/confined_path.hpp"

namespace dravik::core::metadata {

// The index of a Modrinth modpack archive (.mrpack), at its root.
inline constexpr std::string_view kModrinthIndexName = "modrinth.index.json";
// Bytes of the index read at most; a longer index is cut here and then fails to parse.
inline constexpr std::size_t kModrinthIndexCap = 2 * 1024 * 1024;
// Only files listed under this folder are taken from a modpack.
inline constexpr std::string_view kModpackModsPrefix = "mods/";

// One mod a modpack index lists.
struct ModpackMod {
  std::string name;                   // the listed path after "mods/" (may hold further "/" or be empty)
  std::string url;                    // the first download address; later ones are never tried
  std::optional<std::string> sha1{};  // the listed digests, ASCII lower-cased
  std::optional<std::string> sha512{};
  bool server_unsupported = false;    // env.server is "unsupported": the server must leave it out
};

struct ModrinthIndex {
  std::vector<ModpackMod> mods;  // in index order
};

// Reads the index of the archive behind `fd` (`name` stands for it in
// messages). Everything but the mods is ignored: configs, resource packs and
// other entries of the index or the archive. Error: the user's sentence, one of
// "Invalid .mrpack: {}", "Invalid .mrpack: missing modrinth.index.json",
// "Failed to read modrinth.index.json: {}", "Invalid modrinth.index.json: {}".
std::expected<ModrinthIndex, std::string> read_modrinth_index(fs::OwnedFd fd, std::string_view name);
// The same for an archive file; one that cannot be opened is "Invalid .mrpack: {}".
std::expected<ModrinthIndex, std::string> read_modrinth_index(const std::filesystem::path& archive);

// The mods of an index text already read (at most kModrinthIndexCap bytes).
std::expected<ModrinthIndex, std::string> parse_modrinth_index(std::string_view text);

}  // namespace dravik::core::metadata
