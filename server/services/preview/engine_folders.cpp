/*
 * Fills the folders a preview engine starts from. prepare_seed_cache_dir builds a seed folder
 * inside the instance: launch files, libraries and datapacks from the server root, a chosen set of
 * mods, then the eula and the properties with seed and port. Files already there are kept, except
 * that the eula is rewritten and the properties step is run each time. The copies are best effort
 * and their failures are dropped, while a needed folder that cannot be made, or a failure in the
 * last two steps, is returned. copy_terrain_mods does the mods step alone, for a server root.
 */
#include "server/services/preview/engine_folders.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "core/text/case.hpp"
#include "server/services/preview/engine_files.hpp"
#include "server/services/preview/engine_properties.hpp"
#include "server/services/preview/terrain_mods.hpp"

namespace dravik::server::services::preview {
namespace {

namespace stdfs = std::filesystem;
using core::fs::WriteDisposition;

// What an engine folder needs to start: the launchers and their argument files.
constexpr std::array<std::string_view, 8> kLaunchFiles{"server.jar",       "fabric-server-launch.jar",
                                                      "quilt-server-launch.jar", "user_jvm_args.txt",
                                                      "win_args.txt",     "unix_args.txt",
                                                      "run.bat",          "run.sh"};
constexpr std::string_view kLibraries = "libraries";
constexpr std::string_view kDatapacks = "datapacks";
constexpr std::string_view kMods = "mods";
constexpr std::string_view kEula = "eula.txt";
// The game server stops at start-up unless eula.txt holds this line.
constexpr std::string_view kEulaText = "eula=true\n";
constexpr std::string_view kPropertiesFile = "server.properties";
constexpr mode_t kEulaMode = 0644;
// Deeper trees are refused rather than walked: no library tree comes near it.
constexpr int kMaxCopyDepth = 64;

// Describes the entry itself, never a link's target, and reports an error as a type instead of
// throwing.
stdfs::file_type entry_type(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::symlink_status(path, ec).type();
}

// An entry of any kind, a link or a dangling link included, is there.
bool entry_exists(const stdfs::path& path) {
  const auto type = entry_type(path);
  return type != stdfs::file_type::not_found && type != stdfs::file_type::none;
}

std::expected<void, std::string> copy_tree(const stdfs::path& source, const stdfs::path& target_root,
                                           const stdfs::path& rel, int depth) {
  // The top folder has depth 0, so folders down to 64 levels below it are copied and one at level
  // 65 ends the whole copy with an error.
  if (depth > kMaxCopyDepth) {
    return std::unexpected(fmt::format("{} is nested too deeply to copy.", source.string()));
  }
  if (!rel.empty()) {
    if (auto made = core::fs::create_directories_beneath(target_root, rel); !made) {
      return std::unexpected(made.error().message);
    }
  }
  std::error_code ec;
  stdfs::directory_iterator it(source, ec);
  // A failed increment ends the loop with ec set, which the check after the loop turns into an
  // error.
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const stdfs::path from = it->path();
    const stdfs::path to = rel / from.filename();
    std::error_code type_ec;
    const auto type = it->symlink_status(type_ec).type();
    if (type_ec) return std::unexpected(fmt::format("Could not read {}: {}.", from.string(), type_ec.message()));
    // Links are left out, not followed, which keeps out content from elsewhere and endless loops.
    if (type == stdfs::file_type::symlink) continue;
    // Whatever is not a folder goes to copy_file_beneath, which refuses a FIFO or a device; that
    // error ends the copy, and files copied before it stay.
    auto copied = type == stdfs::file_type::directory
                      ? copy_tree(from, target_root, to, depth + 1)
                      : copy_file_beneath(from, target_root, to, WriteDisposition::Replace);
    if (!copied) return copied;
  }
  if (ec) return std::unexpected(fmt::format("Could not list {}: {}.", source.string(), ec.message()));
  return {};
}

// The candidates of `mods_dir` the request selects: its listed names
// (ASCII letter case aside), or the likely terrain mods when it lists none.
std::vector<std::string> selected_mod_files(const stdfs::path& mods_dir, const WorldPreviewRequest& request) {
  std::vector<std::string> chosen;
  auto candidates = list_terrain_mod_candidates(mods_dir);
  if (!candidates) return chosen;
  for (const auto& candidate : *candidates) {
    // A list that is present but empty selects nothing; only an absent list falls back to
    // is_likely_terrain.
    const bool selected =
        request.selected_mods
            ? std::ranges::any_of(*request.selected_mods,
                                  [&](const std::string& name) { return core::text::ascii_iequals(name, candidate.file_name); })
            : candidate.is_likely_terrain;
    if (selected) chosen.push_back(candidate.file_name);
  }
  return chosen;
}

// Copies the selected mods of `mods_dir` into root/mods, never over a file
// already there; every failure is skipped.
void copy_selected_mods(const stdfs::path& mods_dir, const stdfs::path& root, const WorldPreviewRequest& request) {
  for (const auto& name : selected_mod_files(mods_dir, request)) {
    // A lossy name (not UTF-8 on disk) names no file, and so is never copied.
    (void)copy_file_beneath(mods_dir / name, root, stdfs::path(kMods) / name, WriteDisposition::CreateNew);
  }
}

}  // namespace

std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& source,
                                                    const std::filesystem::path& target) {
  const auto source_type = entry_type(source);
  if (source_type != stdfs::file_type::directory) {
    return std::unexpected(fmt::format("{} is not a folder (or is a link); it was not copied.", source.string()));
  }
  std::error_code ec;
  stdfs::create_directories(target, ec);
  if (ec) return std::unexpected(fmt::format("Could not create {}: {}.", target.string(), ec.message()));
  // create_directories accepts an existing link to a folder, so the entry itself is checked
  // afterwards.
  if (entry_type(target) != stdfs::file_type::directory) {
    return std::unexpected(fmt::format("{} is a link or a file, not a folder.", target.string()));
  }
  return copy_tree(source, target, {}, 0);
}

std::expected<void, std::string> prepare_seed_cache_dir(process::PropertiesLocks& locks,
                                                        const std::filesystem::path& instance_dir,
                                                        const std::filesystem::path& server_root,
                                                        const std::filesystem::path& seed_dir,
                                                        const WorldPreviewRequest& request, std::uint16_t port) {
  // Compared as text, without touching the disk. With instance_dir /srv/a, a seed_dir of
  // /srv/a/.cache/7 gives .cache/7, /srv/b gives ../b and /srv/a gives a single dot; the last two
  // are refused. Links along the way are left to create_real_directories.
  const stdfs::path seed_rel = seed_dir.lexically_normal().lexically_relative(instance_dir.lexically_normal());
  if (seed_rel.empty() || seed_rel.is_absolute() || *seed_rel.begin() == ".." || seed_rel == ".") {
    return std::unexpected(fmt::format("{} is not a folder of the instance.", seed_dir.string()));
  }
  if (auto made = create_real_directories(instance_dir, seed_rel); !made) return made;

  for (const auto name : kLaunchFiles) {
    // A name already taken, even by a dangling link, is left as it is, so a reused seed folder
    // keeps its files.
    if (!entry_exists(server_root / name) || entry_exists(seed_dir / name)) continue;
    (void)copy_file_beneath(server_root / name, seed_dir, name, WriteDisposition::CreateNew);
  }
  const auto copy_folder = [&](std::string_view name) {
    if (entry_type(server_root / name) != stdfs::file_type::directory || entry_exists(seed_dir / name)) return;
    (void)copy_dir_recursive(server_root / name, seed_dir / name);
  };
  copy_folder(kLibraries);

  const stdfs::path server_mods = server_root / kMods;
  // An empty mods folder in the server root counts as having no mods, and the instance's folder is
  // used.
  const stdfs::path mods_source = is_filled_real_directory(server_mods) ? server_mods : instance_dir / kMods;
  // Must come before the copy: copy_selected_mods drops errors and copy_file_beneath makes no
  // folders, so without this step mods could go missing unreported.
  if (auto made = create_real_directories(seed_dir, kMods); !made) return made;
  copy_selected_mods(mods_source, seed_dir, request);

  copy_folder(kDatapacks);

  if (auto eula = write_file_beneath_atomic(seed_dir, kEula, kEulaText, kEulaMode); !eula) return eula;
  return write_engine_properties(locks, seed_dir / kPropertiesFile, request.seed, port);
}

void copy_terrain_mods(const std::filesystem::path& instance_dir, const std::filesystem::path& server_root,
                       const WorldPreviewRequest& request) {
  const stdfs::path instance_mods = instance_dir / kMods;
  // Mods already in the server root take precedence; nothing is mixed in.
  if (is_filled_real_directory(server_root / kMods)) return;
  if (entry_type(instance_mods) != stdfs::file_type::directory) return;
  std::error_code ec;
  // When both paths are one folder, source and target would be the same mods folder.
  if (stdfs::equivalent(instance_dir, server_root, ec)) return;
  if (!create_real_directories(server_root, kMods)) return;
  copy_selected_mods(instance_mods, server_root, request);
}

}  // namespace dravik::server::services::preview
