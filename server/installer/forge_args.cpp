/*
 * Searches the text of an argument file for the game version, first splitting it into trimmed
 * lines so that an option can look at its successor.
 */
#include "server/installer/forge_args.hpp"

#include <vector>

#include "core/text/whitespace.hpp"

namespace dravik::server::installer {
namespace {

constexpr std::string_view kFmlOption = "--fml.mcVersion";

}  // namespace

std::optional<std::string> scan_fml_mc_version(std::string_view args_text) {
  std::vector<std::string> lines;
  while (!args_text.empty()) {
    const auto end = args_text.find('\n');
    lines.push_back(core::text::trim(args_text.substr(0, end)));
    if (end == std::string_view::npos) break;
    args_text.remove_prefix(end + 1);
  }
  const std::string with_value = std::string(kFmlOption) + "=";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The option as the very last line has no value and is passed over.
    if (lines[i] == kFmlOption && i + 1 < lines.size()) return lines[i + 1];
    // "--fml.mcVersion=1.21.4" gives "1.21.4"; with nothing after the sign the result is an empty
    // string, not nullopt.
    if (lines[i].starts_with(with_value)) return core::text::trim(std::string_view(lines[i]).substr(with_value.size()));
  }
  return std::nullopt;
}

}  // namespace dravik::server::installer
