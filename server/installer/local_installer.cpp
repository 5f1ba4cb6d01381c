/*
 * Serves a server folder whose software is already in place: it checks for the files and names the
 * Java major and executable to use. Version texts are parsed strictly as dotted numbers, and a
 * text that does not fit is treated as needing Java 21. The only state is the environment lookup
 * given at construction.
 */
#include "server/installer/local_installer.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <charconv>
#include <vector>

#include "server/process/launch_command.hpp"

namespace dravik::server::installer {

namespace {

// "1.20.4" -> {1, 20, 4}; nothing for anything that is not dotted numbers.
std::optional<std::vector<int>> release_numbers(std::string_view version) {
  std::vector<int> numbers;
  while (!version.empty()) {
    const auto dot = version.find('.');
    const auto part = version.substr(0, dot);
    int value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The number must fill the whole part, so "1.20.5-pre1" and "24w14a" give nothing.
    if (error != std::errc() || end != part.data() + part.size() || part.empty()) return std::nullopt;
    numbers.push_back(value);
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  if (numbers.size() < 2) return std::nullopt;
  // Leaves exactly three numbers, so the caller may read index 2 unchecked: "1.20" becomes {1, 20,
  // 0}.
  numbers.resize(3, 0);
  return numbers;
}

bool is_executable_file(const std::filesystem::path& path) {
  std::error_code error;
  // The type is tested as well because a directory can carry the execute bit too.
  return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::uint8_t java_major_for(std::string_view minecraft_version) {
  auto numbers = release_numbers(minecraft_version);
  if (!numbers) return 21;
  const std::vector<int> n = *numbers;
  if (n[0] != 1) return 21;
  // Newest first, as the later tests rely on the earlier ones: 1.20.4 fails here and gets 17 from
  // the next line, while 1.21 stops here.
  if (n[1] > 20 || (n[1] == 20 && n[2] >= 5)) return 21;
  if (n[1] >= 18) return 17;
  if (n[1] == 17) return 16;
  return 8;
}

std::expected<void, std::string> LocalServerInstaller::install_server(const std::filesystem::path& server_dir,
                                                                      const std::filesystem::path& server_jar,
                                                                      const std::filesystem::path&,
                                                                      std::string_view minecraft_version,
                                                                      const core::model::ModLoaderInfo& loader) {
  std::error_code error;
  if (std::filesystem::is_regular_file(server_jar, error)) return {};
  // Without a server jar, an argument file found for this loader version also counts as installed.
  if (process::find_forge_args_file(server_dir, loader.version)) return {};
  return std::unexpected(fmt::format(
      "The server software for Minecraft {} ({}) is not installed in {}. Place the server JAR there as server.jar.",
      minecraft_version, loader.type, server_dir.string()));
}

std::uint8_t LocalServerInstaller::required_java_major(std::string_view minecraft_version) const {
  return java_major_for(minecraft_version);
}

std::filesystem::path LocalServerInstaller::find_java_executable(std::uint8_t) const {
  // A variable that is unset, empty or leads to no executable file passes the turn to the next
  // one.
  for (const char* variable : {"TOVRIN_JAVA_HOME", "JAVA_HOME"}) {
    auto home = config::utf8_env(env_, variable);
    if (!home || home->empty()) continue;
    auto java = std::filesystem::path(*home) / "bin" / "java";
    if (is_executable_file(java)) return java;
  }
  return "java";
}

}  // namespace dravik::server::installer
