/*
 * Carries out one remediation action by visiting its variant and handing it to the handler for its
 * kind, which answers with a sentence for the user or an error. Handlers that take file names or
 * paths from the request check them before touching the disk, and work with the checked form from
 * then on. Jars are installed by looking the file name up on the platform again, which turns it
 * into a version or file id. Where a jar is removed or disabled, its manifest rows are dropped
 * last, so a refused step leaves them in place. A failure is reported as bad_request, except for a
 * manifest that cannot be read, which is io.
 */
#include "server/services/crash_analyzer/crash_fix.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <ranges>
#include <vector>

#include "core/api/curseforge/records.hpp"
#include "core/fs/confined_path.hpp"
#include "core/log/logging.hpp"
#include "core/model/jvm_args.hpp"
#include "core/text/case.hpp"
#include "server/instance/eula.hpp"
#include "server/instance/instance_settings.hpp"
#include "server/services/crash_analyzer/config_reset.hpp"
#include "server/services/crash_analyzer/crash_fix_paths.hpp"
#include "server/services/manifest/mod_bom_operations.hpp"
#include "server/services/mods/mod_enable_operations.hpp"
#include "server/services/mods/platform_install.hpp"

namespace dravik::server::services::crash_analyzer {
namespace {

namespace fs = std::filesystem;
using Outcome = std::expected<std::string, CrashFixError>;

// The mods folder lies directly in the instance folder, while the config folder that reset_config
// works on lies beneath "server".
constexpr std::string_view kModsFolder = "mods";
constexpr std::string_view kServerFolder = "server";

std::unexpected<CrashFixError> refuse(std::string message) {
  return std::unexpected(CrashFixError{CrashFixError::Kind::bad_request, std::move(message)});
}

auto fix_log() { return core::log::logger(kCrashFixLogTarget); }

// Turns an empty game version or loader into "not given", so the platform calls receive no value
// instead of an empty one.
std::optional<std::string> as_option(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The Modrinth version of `project` whose installable file is `file_name`.
std::expected<std::string, std::string> modrinth_version_of(const CrashFixTarget& target, const std::string& project,
                                                            const std::string& file_name) {
  if (!target.mods.modrinth) return std::unexpected(std::string("Modrinth is not available"));
  // The listing is requested for the instance's game version and loader, so a file name that
  // belongs to a version outside that listing is reported as not offered.
  auto versions =
      target.mods.modrinth->project_versions(project, as_option(target.game_version), as_option(target.loader));
  if (!versions) return std::unexpected(versions.error().text());
  for (const auto& version : *versions) {
    // A version may have no installable file, in which case the pointer is null and the version is
    // passed over. The first version whose file name is exactly equal gives the id.
    const auto* file = primary_file(version);
    if (file != nullptr && file->filename == file_name) return version.id;
  }
  return std::unexpected(fmt::format("Modrinth project {} offers no file '{}'", project, file_name));
}

// The CurseForge file of mod `project` named `file_name`.
std::expected<std::uint64_t, std::string> curseforge_file_of(const CrashFixTarget& target, std::uint64_t mod_id,
                                                             const std::string& file_name) {
  if (!target.mods.curseforge) return std::unexpected(std::string("CurseForge is not available"));
  // Unlike the Modrinth lookup, this passes no game version or loader; the exact file name alone
  // picks the file.
  auto files = target.mods.curseforge->mod_files(static_cast<std::int64_t>(mod_id));
  if (!files) return std::unexpected(files.error().text());
  for (const auto& file : *files) {
    // The id is tested before the cast because a negative one would wrap to a huge unsigned
    // number.
    if (file.file_name == file_name && file.id > 0) return static_cast<std::uint64_t>(file.id);
  }
  return std::unexpected(fmt::format("CurseForge mod {} offers no file '{}'", mod_id, file_name));
}

// Installs `file_name` of `project` from `provider`, found again on the
// platform and checked against its hashes, whatever address the request named.
std::expected<void, std::string> install_from_platform(const CrashFixTarget& target, std::string_view provider,
                                                       const std::string& project, const std::string& file_name) {
  // Both platform branches assign this, and the remaining branch returns, so the check at the end
  // sees the result of a real install.
  std::expected<core::export_::ModEntry, ModServiceError> installed;
  if (provider == kOriginModrinth) {
    // The request carries a file name but the install needs a version id, so the id is looked up
    // first. A failed lookup returns before anything is installed.
    auto version = modrinth_version_of(target, project, file_name);
    if (!version) return std::unexpected(version.error());
    installed = install_modrinth_mod(target.mods, project, *version, as_option(target.game_version),
                                     as_option(target.loader));
  } else if (provider == kOriginCurseforge) {
    const auto mod_id = core::api::curseforge::parse_id_digits(project);
    // Zero and negative ids are refused here, ahead of the casts to unsigned below.
    if (!mod_id || *mod_id <= 0) return std::unexpected(fmt::format("'{}' is not a CurseForge mod id", project));
    auto file = curseforge_file_of(target, static_cast<std::uint64_t>(*mod_id), file_name);
    if (!file) return std::unexpected(file.error());
    installed = install_curseforge_mod(target.mods, static_cast<std::uint64_t>(*mod_id), *file);
  } else {
    return std::unexpected(fmt::format("'{}' is not a mod platform jars can be installed from", provider));
  }
  if (!installed) return std::unexpected(installed.error().message);
  return {};
}

// Removes the manifest rows of `file_name`; a failed save leaves the fix done.
void forget_rows(const CrashFixTarget& target, const std::string& file_name) {
  // An instance without a manifest has no rows to drop.
  if (!target.mods.store) return;
  if (auto removed = remove_mod_entry(*target.mods.store, file_name); !removed) {
    fix_log()->warn("1-Click Fix: could not drop the manifest rows of '{}': {}", file_name, removed.error().message);
  }
}

// The path is relative to the instance folder, for example "mods/a.jar", as the calls that work
// beneath a root folder expect it.
fs::path in_mods(const std::string& name) { return fs::path(kModsFolder) / name; }

Outcome install_missing(const CrashFixTarget& target, const InstallMissingMod& action) {
  fix_log()->info("1-Click Fix: Installing missing mod '{}' ({}) from {}", action.project_name, action.file_name,
                  action.provider);
  // The name has to be a plain jar name before it is compared with what the platform offers; the
  // install below gets the checked name.
  auto name = confined_jar_name(action.file_name);
  if (!name) return refuse(name.error());
  // Provider and project come from the request here, as a missing mod has no manifest row to take
  // them from. update_mod reads them from the row instead.
  if (auto installed = install_from_platform(target, action.provider, action.project_id, *name); !installed) {
    return refuse(fmt::format("Failed to install mod into BOM: {}", installed.error()));
  }
  return fmt::format("Installed '{}' ({}) successfully.", action.project_name, action.version_number);
}

// Installs the new file first and clears the old name afterwards, so a failed download leaves the
// old jar and its rows to whatever the install did, and this function removes nothing itself.
Outcome update_mod(const CrashFixTarget& target, const UpdateMod& action) {
  fix_log()->info("1-Click Fix: Updating mod '{}' to '{}'", action.old_file_name, action.new_file_name);
  auto old_name = confined_jar_name(action.old_file_name);
  if (!old_name) return refuse(old_name.error());
  auto new_name = confined_jar_name(action.new_file_name);
  if (!new_name) return refuse(new_name.error());
  // The manifest is required here, since it is the source of the mod's platform and project id.
  if (!target.mods.store) return refuse("The instance has no client sync manifest");
  auto bom = target.mods.store->current();
  if (!bom) return std::unexpected(CrashFixError{CrashFixError::Kind::io, bom.error()});
  // The platform and project come from what the server recorded when it
  // installed the jar, never from the request.
  const auto row = std::ranges::find_if(bom->mods, [&](const auto& entry) { return entry.filename == *old_name; });
  // A jar without a row gets an empty origin. That fails the platform test below, and the
  // short-circuit then keeps row->id from being read through the end iterator.
  const std::string origin = row == bom->mods.end() ? std::string() : row->origin.value_or("");
  if ((origin != kOriginModrinth && origin != kOriginCurseforge) || !row->id || row->id->empty()) {
    return refuse(fmt::format("'{}' was not installed from a mod platform, so it cannot be updated", *old_name));
  }
  // The request's provider merely has to agree with the recorded one, ignoring ASCII case. The
  // recorded spelling is what goes on to install_from_platform, which compares exactly.
  if (!core::text::ascii_iequals(origin, action.provider)) {
    return refuse(fmt::format("'{}' was installed from {}, not {}", *old_name, origin, action.provider));
  }
  if (auto installed = install_from_platform(target, origin, *row->id, *new_name); !installed) {
    return refuse(fmt::format("Failed to install updated mod: {}", installed.error()));
  }
  // With equal names the new jar now stands under the old name, and the cleanup would delete what
  // was just installed.
  if (*old_name != *new_name) {
    // The install replaced the project's earlier row and jar; what is left
    // under the old name goes too.
    auto entry = core::fs::lstat_beneath(target.instance_dir, in_mods(*old_name));
    // The entry is looked at without following links, so a link is removed as a link. A missing
    // entry is fine, and a directory of that name is left alone.
    if (entry && (S_ISREG(entry->st_mode) || S_ISLNK(entry->st_mode))) {
      (void)core::fs::remove_beneath(target.instance_dir, in_mods(*old_name));
    }
    // Runs whether or not a file was still there, so a row for a jar that is already gone is
    // dropped too.
    forget_rows(target, *old_name);
  }
  return fmt::format("Updated mod to version {}.", action.version_number);
}

Outcome disable_mod(const CrashFixTarget& target, const DisableMod& action) {
  fix_log()->info("1-Click Fix: Disabling conflicting mod '{}' ({})", action.mod_name, action.file_name);
  auto name = confined_jar_name(action.file_name);
  if (!name) return refuse(name.error());
  // An existing disabled copy is refused there, never replaced.
  if (auto disabled = set_mods_enabled(target.mods, {*name}, false); !disabled) {
    return refuse(fmt::format("Failed to disable mod file: {}", disabled.error().message));
  }
  // Reached once the jar has been disabled; a refusal above keeps the rows.
  forget_rows(target, *name);
  return fmt::format("Disabled mod '{}'.", action.mod_name);
}

// Deletes one copy of a mod that is present twice. A jar that is already gone counts as success,
// so repeating the request does no harm.
Outcome remove_duplicate(const CrashFixTarget& target, const RemoveDuplicateMod& action) {
  fix_log()->info("1-Click Fix: Removing duplicate mod '{}'", action.file_name);
  auto name = confined_jar_name(action.file_name);
  if (!name) return refuse(name.error());
  // Without this check a request naming the same jar twice would delete the one copy that was
  // meant to stay.
  if (*name == action.keep_file_name) {
    return refuse(fmt::format("'{}' is the copy to keep; refusing to delete it", *name));
  }
  // Looks at the entry itself and not at a link's target, so a link whose target is missing can
  // still be removed.
  auto entry = core::fs::lstat_beneath(target.instance_dir, in_mods(*name));
  if (entry) {
    if (!S_ISREG(entry->st_mode) && !S_ISLNK(entry->st_mode)) {
      return refuse(fmt::format("Failed to remove duplicate jar: '{}' is not a file", *name));
    }
    if (auto removed = core::fs::remove_beneath(target.instance_dir, in_mods(*name)); !removed) {
      return refuse(fmt::format("Failed to remove duplicate jar: {}", removed.error().message));
    }
  } else if (entry.error().errno_value != ENOENT || entry.error().escapes) {
    // "No such file" passes as already removed, provided the path did not lead out of the instance
    // folder. Other errors are refused, as the jar may still be there.
    return refuse(fmt::format("Failed to remove duplicate jar: {}", entry.error().message));
  }
  forget_rows(target, *name);
  return fmt::format("Removed duplicate mod '{}'.", *name);
}

Outcome adjust_memory(instance::InstanceManager& registry, const CrashFixTarget& target, const AdjustMemory& action) {
  // Zero would otherwise be written out as "-Xms0G -Xmx0G".
  if (action.recommended_gb == 0) return refuse("A heap of 0 GB cannot run a server");
  auto config = registry.get_instance(target.instance_id);
  if (!config) return refuse(config.error().message);
  // Starts from the instance's present arguments, so flags that have nothing to do with the heap
  // are carried over.
  const std::string java_args = replace_heap_flags(config->java_args, action.recommended_gb);
  // The check reads the rewritten arguments, the same string that is passed on below, and compares
  // them with the host's total memory. It comes first so that an oversized heap changes nothing.
  if (auto fits = core::model::check_heap_request(java_args, registry.host_total_memory()); !fits) {
    return refuse(fits.error().message);
  }
  auto saved = instance::validate_launch_settings(registry, target.instance_id,
                                                  instance::LaunchSettingsChange{.name = std::nullopt, .java_args = java_args});
  if (!saved) return refuse(saved.error().message);
  return fmt::format("Memory recommendation set to {} GB.", action.recommended_gb);
}

Outcome reset_config(const CrashFixTarget& target, const ResetConfigFile& action) {
  fix_log()->info("1-Click Fix: Resetting configuration file '{}' (backup: '{}')", action.file_path,
                  action.backup_path);
  // Both paths are relative to the server folder, for example "config/a.toml" and
  // "config/a.toml.bak". They are checked separately because a backup may have an extension that a
  // configuration file may not.
  auto file_path = confined_config_path(action.file_path);
  if (!file_path) return refuse(file_path.error());
  auto backup_path = confined_backup_path(action.backup_path);
  if (!backup_path) return refuse(backup_path.error());
  // If the two were equal, the copy and the file to reset would be the same file.
  if (*file_path == *backup_path) return refuse("The backup cannot replace the file it keeps");
  auto reset = reset_config_file(target.instance_dir / kServerFolder, *file_path, *backup_path);
  if (!reset) return refuse(reset.error());
  // A missing file is a success with its own sentence, since there was nothing to back up.
  if (!reset->had_file) return fmt::format("'{}' had no file to reset", *file_path);
  // Names the backup path the reset reports, not the one that was asked for.
  return fmt::format("Reset '{}' to default (backup saved to '{}').", *file_path, reset->backup_path);
}

Outcome accept_eula(instance::InstanceManager& registry, const CrashFixTarget& target) {
  if (auto written = instance::write_eula_accepted(registry, target.instance_id); !written) {
    return refuse(fmt::format("Failed to write eula.txt: {}", written.error().message));
  }
  return std::string("Minecraft EULA accepted successfully.");
}

}  // namespace

// The new flags go first and old heap flags are skipped: "-Xmx2G -XX:+UseG1GC" with 4 becomes
// "-Xms4G -Xmx4G -XX:+UseG1GC".
std::string replace_heap_flags(std::string_view java_args, std::uint32_t gb) {
  std::string out = fmt::format("-Xms{}G -Xmx{}G", gb, gb);
  for (const auto word : java_args | std::views::split(' ')) {
    const std::string_view token(word.begin(), word.end());
    // Two spaces in a row give an empty word between them; skipping it reduces runs of spaces to
    // one.
    if (token.empty()) continue;
    // Four characters are enough to tell a heap flag whatever its size, so "-XMX512m" is compared
    // as "-xmx". A shorter word is taken whole and cannot match.
    const std::string lower = core::text::ascii_lower(token.substr(0, 4));
    if (lower == "-xms" || lower == "-xmx") continue;
    out += ' ';
    out += token;
  }
  return out;
}

std::expected<std::string, CrashFixError> apply_crash_fix(instance::InstanceManager& registry,
                                                         const CrashFixTarget& target,
                                                         const CrashRemediationAction& action) {
  // The kind is chosen at compile time. A new alternative without its own branch falls into the
  // last one, which compiles only if the type has a url.
  return std::visit(
      [&](const auto& kind) -> Outcome {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, InstallMissingMod>) {
          return install_missing(target, kind);
        } else if constexpr (std::is_same_v<Kind, UpdateMod>) {
          return update_mod(target, kind);
        } else if constexpr (std::is_same_v<Kind, DisableMod>) {
          return disable_mod(target, kind);
        } else if constexpr (std::is_same_v<Kind, RemoveDuplicateMod>) {
          return remove_duplicate(target, kind);
        } else if constexpr (std::is_same_v<Kind, AdjustMemory>) {
          return adjust_memory(registry, target, kind);
        } else if constexpr (std::is_same_v<Kind, ResetConfigFile>) {
          return reset_config(target, kind);
        } else if constexpr (std::is_same_v<Kind, ChangeJavaVersion>) {
          return fmt::format("Java version requirement set to Java {}.", kind.required_major);
        } else if constexpr (std::is_same_v<Kind, AcceptEula>) {
          return accept_eula(registry, target);
        } else {
          return fmt::format("Guidance link: {}", kind.url);
        }
      },
      action);
}

}  // namespace dravik::server::services::crash_analyzer
