#include "server/installer/installed_marker.hpp"

#include <array>
#include <fstream>
#include <sstream>

#include "core/fs/atomic_file.hpp"
#include "core/text/case.hpp"
#include "core/text/whitespace.hpp"
#include "server/process/launch_command.hpp"

namespace dravik::server::installer {
namespace {

namespace fs = std::filesystem;
using core::model::LoaderType;

constexpr std::string_view kQuiltLaunchJar = "quilt-server-launch.jar";
constexpr std::array<std::string_view, 8> kServerBinaries{
    "server.jar", "quilt-server-launch.jar", "win_args.txt", "unix_args.txt",
    "run.bat",    "run.sh",                  "user_jvm_args.txt", kMarkerFile,
};
constexpr std::string_view kLibrariesFolder = "libraries";
constexpr std::size_t kMaxMarkerBytes = 64 * 1024;

bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

bool launch_file_present(const fs::path& server_dir, const fs::path& server_jar, LoaderType type,
                         std::string_view loader_version) {
  switch (type) {
    case LoaderType::vanilla:
    case LoaderType::fabric:
      return is_file(server_jar);
    case LoaderType::quilt:
      return is_file(server_dir / kQuiltLaunchJar) || is_file(server_jar);
    case LoaderType::forge:
    case LoaderType::neoforge:
      return process::find_forge_args_file(server_dir, loader_version).has_value();
  }
  return false;
}

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxMarkerBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxMarkerBytes) return std::nullopt;
  return text;
}

// Blank on either side matches anything.
bool same_when_both_given(std::string_view a, std::string_view b) {
  const auto left = core::text::trim(a);
  const auto right = core::text::trim(b);
  return left.empty() || right.empty() || left == right;
}

}  // namespace

bool is_server_installed(const fs::path& server_dir, const fs::path& server_jar, std::string_view minecraft_version,
                         const core::model::ModLoaderInfo& loader) {
  const auto type = core::model::parse_loader_type(loader.type);
  if (!type) return false;
  if (!launch_file_present(server_dir, server_jar, *type, loader.version)) return false;
  std::error_code error;
  if (fs::exists(server_dir / kInstallingFile, error)) return false;
  const auto text = read_small_file(server_dir / kMarkerFile);
  if (!text) return true;
  const auto state = read_installed_state(*text);
  if (!state) return true;
  return same_when_both_given(state->minecraft_version, minecraft_version) &&
         core::text::ascii_lower(state->loader_type) == core::text::ascii_lower(loader.type) &&
         same_when_both_given(state->loader_version, loader.version);
}

void clean_server_files(const fs::path& server_dir) {
  for (const auto name : kServerBinaries) {
    const auto path = server_dir / name;
    std::error_code error;
    if (fs::is_regular_file(path, error)) fs::remove(path, error);
  }
  std::error_code error;
  const auto libraries = server_dir / kLibrariesFolder;
  if (fs::is_directory(libraries, error)) fs::remove_all(libraries, error);
}

std::expected<void, std::error_code> write_installed_state(const fs::path& server_dir,
                                                           std::string_view minecraft_version,
                                                           const core::model::ModLoaderInfo& loader) {
  const InstalledServerState state{std::string(minecraft_version), loader.type, loader.version};
  return core::fs::write_file_atomic(server_dir / kMarkerFile, write_installed_state_text(state));
}

}  // namespace dravik::server::installer
