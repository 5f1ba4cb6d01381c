/*
 * Tells from the files on disk whether a server folder holds the wanted installation, and moves an
 * old one out of the way of a new one. read_earlier_install has to run before clean_server_files,
 * which moves away the marker it reads. The list the cleaning returns is what
 * discard_panel_replaced later deletes from. write_installed_state leaves the record that
 * is_server_installed compares on later calls, unless kInstallingFile is present, which makes the
 * folder count as not installed whatever the marker says.
 */
#include "server/installer/installed_marker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include <array>
#include <optional>
#include <fstream>
#include <sstream>

#include "core/fs/atomic_file.hpp"
#include "core/fs/bounded_read.hpp"
#include "core/fs/confined_path.hpp"
#include "core/text/case.hpp"
#include "core/text/whitespace.hpp"
#include "server/installer/replaced_folder.hpp"
#include "server/process/launch_command.hpp"

namespace dravik::server::installer {
namespace {

namespace fs = std::filesystem;
using core::model::LoaderType;

constexpr std::string_view kQuiltLaunchJar = "quilt-server-launch.jar";
// The marker is in the list, so a cleaned folder no longer claims the old version. kInstallingFile
// is not, so cleaning leaves that sentinel in place.
constexpr std::array<std::string_view, 8> kServerBinaries{
    "server.jar", "quilt-server-launch.jar", "win_args.txt", "unix_args.txt",
    "run.bat",    "run.sh",                  "user_jvm_args.txt", kMarkerFile,
};
constexpr std::string_view kLibrariesFolder = "libraries";
constexpr std::size_t kMaxMarkerBytes = 64 * 1024;

// The entry itself, never a link's target: a launch file the game linked
// elsewhere is no installation, so the next install moves the link aside.
bool is_file(const fs::path& path) {
  // The error overload keeps a missing or unreadable path from throwing; its type is then not
  // regular and the answer is false.
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

// Quilt accepts either jar, while Forge and NeoForge look for an argument file and ignore
// server_jar. The loader version matters for those two alone. The return after the switch covers a
// value outside the listed types.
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

// Blank on either side matches anything.
bool same_when_both_given(std::string_view a, std::string_view b) {
  // Trimming comes first, so " 1.20.1 " equals "1.20.1", and a value of spaces alone counts as
  // blank.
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
  // symlink_status makes even a dangling link of this name count as present, which forces a new
  // install.
  if (fs::exists(fs::symlink_status(server_dir / kInstallingFile, error))) return false;
  const auto text = read_small_file(server_dir / kMarkerFile);
  if (!text) return true;
  const auto state = read_installed_state(*text);
  // A marker that was read but does not parse is treated like a missing one: the launch file alone
  // decides. Only a marker that parses and disagrees makes the answer false here.
  if (!state) return true;
  // The loader type has no blank wildcard as the versions do. It must match, but letter case is
  // ignored, so "Fabric" in the marker agrees with "fabric".
  return same_when_both_given(state->minecraft_version, minecraft_version) &&
         core::text::ascii_lower(state->loader_type) == core::text::ascii_lower(loader.type) &&
         same_when_both_given(state->loader_version, loader.version);
}

bool launch_file_present(const fs::path& server_dir, const fs::path& server_jar,
                         const core::model::ModLoaderInfo& loader) {
  // Weaker than is_server_installed: neither the sentinel nor the marker is looked at, so a
  // half-finished install can pass.
  const auto type = core::model::parse_loader_type(loader.type);
  return type && launch_file_of(server_dir, server_jar, *type, loader.version);
}

// The order of the checks decides. A link is refused even for an interrupted install, which
// otherwise claims every entry; without an interruption or a marker time nothing is claimed.
bool EarlierInstall::wrote(const struct stat& entry) const {
  if (S_ISLNK(entry.st_mode)) return false;
  if (interrupted) return true;
  if (!marker_written) return false;
  // Seconds are compared first, then nanoseconds. With a marker at 100 s and 500 ns, an entry at
  // 100 s and 500 ns was written by the install, one at 100 s and 501 ns was not. Equality has to
  // count, since the marker itself is judged here too.
  const auto& written = entry.st_mtim;
  return written.tv_sec < marker_written->tv_sec ||
         (written.tv_sec == marker_written->tv_sec && written.tv_nsec <= marker_written->tv_nsec);
}

EarlierInstall read_earlier_install(const fs::path& server_dir) {
  EarlierInstall earlier;
  struct stat entry {};
  // A link or folder in the marker's place gives no time, so it cannot vouch for other entries.
  // The sentinel below counts whatever its kind.
  if (::lstat((server_dir / kMarkerFile).c_str(), &entry) == 0 && S_ISREG(entry.st_mode)) {
    earlier.marker_written = entry.st_mtim;
  }
  earlier.interrupted = ::lstat((server_dir / kInstallingFile).c_str(), &entry) == 0;
  return earlier;
}

std::expected<std::vector<ReplacedFile>, std::string> clean_server_files(const fs::path& server_dir,
                                                                         const EarlierInstall& earlier) {
  const core::fs::OwnedFd folder(::open(server_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    return std::unexpected(fmt::format("Could not open the server folder: {}", std::strerror(errno)));
  }
  ReplacedFolder aside(folder.get(), server_dir);
  std::vector<ReplacedFile> replaced;
  // A missing entry, or one of the wrong kind such as a folder named server.jar, is left alone and
  // counts as success.
  const auto clean = [&](std::string_view name, bool folder_kind) -> std::expected<void, std::string> {
    const std::string entry_name(name);
    struct stat entry {};
    if (::fstatat(folder.get(), entry_name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return {};
    // A link goes too: left in place, the installed file would be written through it.
    const bool wanted = S_ISLNK(entry.st_mode) || (folder_kind ? S_ISDIR(entry.st_mode) : S_ISREG(entry.st_mode));
    if (!wanted) return {};
    auto moved = aside.take(folder.get(), entry_name, name);
    if (!moved) return std::unexpected(std::move(moved.error()));
    // The entry's metadata was read before the move, so wrote judges it as it stood in the server
    // folder.
    replaced.push_back({std::move(*moved), earlier.wrote(entry)});
    return {};
  };
  for (const auto name : kServerBinaries) {
    // On an error the list built so far is dropped, so the caller gets nothing to discard.
    if (auto cleaned = clean(name, false); !cleaned) return std::unexpected(std::move(cleaned.error()));
  }
  if (auto cleaned = clean(kLibrariesFolder, true); !cleaned) return std::unexpected(std::move(cleaned.error()));
  return replaced;
}

void discard_panel_replaced(const fs::path& server_dir, const std::vector<ReplacedFile>& replaced) {
  // lexically_relative works on the text alone: with server_dir /srv/a, the path
  // /srv/a/.replaced/server.jar becomes .replaced/server.jar. Pass server_dir spelled as it was
  // for the cleaning.
  for (const auto& file : replaced) {
    if (!file.panel_written) continue;
    // Beneath the server folder: .replaced turned into a link is never followed out.
    (void)core::fs::remove_beneath(server_dir, file.moved_to.lexically_relative(server_dir));
  }
  ::unlinkat(AT_FDCWD, (server_dir / kReplacedFolder).c_str(), AT_REMOVEDIR);  // only when nothing is left in it
}

std::expected<void, std::error_code> write_installed_state(const fs::path& server_dir,
                                                           std::string_view minecraft_version,
                                                           const core::model::ModLoaderInfo& loader) {
  // The values go in untrimmed and in their given case; is_server_installed evens that out when it
  // compares.
  const InstalledServerState state{std::string(minecraft_version), loader.type, loader.version};
  return core::fs::write_file_atomic(server_dir / kMarkerFile, write_installed_state_text(state));
}

}  // namespace dravik::server::installer
