#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dravik::server::installer {

// The game version a Forge or NeoForge argument file names: the line after
// a line "--fml.mcVersion", or the rest of a line "--fml.mcVersion=<v>",
// each line trimmed; the first such line counts.
std::optional<std::string> scan_fml_mc_version(std::string_view args_text);

}  // namespace dravik::server::installer
