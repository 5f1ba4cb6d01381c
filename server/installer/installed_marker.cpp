#include "server/installer/installed_marker.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include <fmt/format.h>

#include <array>
#include <optional>
#include <fstream>
#include <sstream>

#include "core/fs/atomic_file.hpp"
#include "core/fs/bounded_read.hpp"
#include "core/text/case.hpp"
#include "core/text/whitespace.hpp"
#include "server/process/launch_command.hpp"
#include "server/process/server_entry_refusal.hpp"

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
constexpr int kMaxReplacedCopies = 1000;

bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

bool launch_file_of(const fs::path& server_dir, const fs::path& server_jar, LoaderType type,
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

// The game owns the server folder: a link there is not read through, and a
// FIFO planted in the marker's place must not hold the start.
std::optional<std::string> read_small_file(const fs::path& path) {
  auto text = core::fs::read_regular_file_no_follow(path, kMaxMarkerBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Moves `path` into .replaced/ under its name, or its name and the first
// free number.
std::expected<fs::path, std::string> move_aside(const fs::path& server_dir, const fs::path& path,
                                                std::string_view name) {
  std::error_code error;
  const auto folder = server_dir / kReplacedFolder;
  fs::create_directory(folder, error);
  // A link there would carry the server's files out of its folder.
  if (fs::symlink_status(folder, error).type() != fs::file_type::directory) {
    return std::unexpected(*process::refused_entry_sentence(
        kReplacedFolder, std::make_error_code(std::errc::not_a_directory)));
  }
  for (int number = 0; number < kMaxReplacedCopies; ++number) {
    auto target = folder / (number == 0 ? std::string(name) : fmt::format("{}.{}", name, number));
    // Never over an earlier copy: it may be the only one of an operator's jar.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno != EEXIST) {
      return std::unexpected(fmt::format("Could not move {} aside into {}: {}", path.string(), folder.string(),
                                         std::error_code(errno, std::generic_category()).message()));
    }
  }
  return std::unexpected(fmt::format("Could not move {} aside: {} holds too many copies", path.string(),
                                     folder.string()));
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
  if (!launch_file_of(server_dir, server_jar, *type, loader.version)) return false;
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

bool launch_file_present(const fs::path& server_dir, const fs::path& server_jar,
                         const core::model::ModLoaderInfo& loader) {
  const auto type = core::model::parse_loader_type(loader.type);
  return type && launch_file_of(server_dir, server_jar, *type, loader.version);
}

std::expected<std::vector<ReplacedFile>, std::string> clean_server_files(const fs::path& server_dir) {
  std::vector<ReplacedFile> replaced;
  std::error_code error;
  // What the marker's install wrote is no newer than the marker, written last.
  const auto marker_time = fs::last_write_time(server_dir / kMarkerFile, error);
  const bool has_marker = !error;
  const bool interrupted = fs::exists(server_dir / kInstallingFile, error);
  std::vector<std::string_view> names;
  for (const auto name : kServerBinaries) {
    if (fs::is_regular_file(server_dir / name, error)) names.push_back(name);
  }
  if (fs::is_directory(server_dir / kLibrariesFolder, error)) names.push_back(kLibrariesFolder);
  for (const auto name : names) {
    const auto path = server_dir / name;
    const auto written = fs::last_write_time(path, error);
    const bool own = interrupted || (has_marker && !error && written <= marker_time);
    auto moved = move_aside(server_dir, path, name);
    if (!moved) return std::unexpected(std::move(moved.error()));
    replaced.push_back({std::move(*moved), own});
  }
  return replaced;
}

void discard_panel_replaced(const fs::path& server_dir, const std::vector<ReplacedFile>& replaced) {
  std::error_code error;
  for (const auto& file : replaced) {
    if (file.panel_written) fs::remove_all(file.moved_to, error);
  }
  fs::remove(server_dir / kReplacedFolder, error);  // only when nothing is left in it
}

std::expected<void, std::error_code> write_installed_state(const fs::path& server_dir,
                                                           std::string_view minecraft_version,
                                                           const core::model::ModLoaderInfo& loader) {
  const InstalledServerState state{std::string(minecraft_version), loader.type, loader.version};
  return core::fs::write_file_atomic(server_dir / kMarkerFile, write_installed_state_text(state));
}

}  // namespace dravik::server::installer
