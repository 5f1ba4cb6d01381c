/*
 * Installs Forge and NeoForge servers by running their own installer jars, and checks that an
 * installed one fits the configured game version. One route serves both loaders, with a Family
 * holding what differs. The install goes from checking the version through the cached download to
 * begin_writing and the installer process, so a failure before that last stage leaves the target
 * folder untouched.
 */
#include "server/installer/forge_install.hpp"

#include <fmt/format.h>

#include <fstream>

#include "core/api/versions/upstream_urls.hpp"
#include "core/log/logging.hpp"
#include "server/installer/log_target.hpp"
#include "core/text/utf8.hpp"
#include "core/text/whitespace.hpp"
#include "server/installer/cached_installer.hpp"
#include "server/installer/forge_args.hpp"
#include "server/installer/installer_run.hpp"
#include "server/process/launch_command.hpp"

namespace dravik::server::installer {
namespace {

namespace fs = std::filesystem;
namespace urls = core::api::versions;

// Upper bound on what is read of an argument file; an option beyond the first 1 MiB is not seen.
constexpr std::size_t kMaxArgsFileBytes = 1024 * 1024;

struct Family {
  std::string_view display;   // in the missing-version sentence
  std::string_view artifact;  // in paths and log lines
  std::string_view repository;
  std::string_view option;
};

constexpr Family kForge{"Forge", "forge", urls::kForgeMavenBase, "--installServer"};
constexpr Family kNeoForge{"NeoForge", "neoforge", urls::kNeoForgeMavenBase, "--install-server"};

// Reads at most kMaxArgsFileBytes. A shorter file ends the read early and sets the stream's fail
// state, so the result rests on gcount and not on the stream's state.
std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxArgsFileBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

InstallResult install_forge_family(const InstallContext& context, const fs::path& target_dir,
                                   const fs::path& installers_cache_dir, std::string_view minecraft_version,
                                   const core::model::ModLoaderInfo& loader, bool neoforge) {
  const Family& family = neoforge ? kNeoForge : kForge;
  const auto loader_version = core::text::trim(loader.version);
  if (loader_version.empty()) {
    return std::unexpected(fmt::format(
        "Loader version is required to install a {} server (set 'modLoader.version')", family.display));
  }
  if (auto checked = check_version("Loader version", loader_version); !checked) return checked;
  // Forge versions carry the game version in front: 1.20.1 and 47.2.0 give "1.20.1-47.2.0". For
  // NeoForge the loader version stands alone, such as "21.1.5".
  const std::string version_text =
      neoforge ? loader_version : fmt::format("{}-{}", minecraft_version, loader_version);
  // The format puts no slash between repository and version, so the repository base has to bring
  // its own.
  const std::string url = fmt::format("{}{}/{}-{}-installer.jar", family.repository, version_text,
                                      family.artifact, version_text);
  std::error_code error;
  // A folder that already exists is not an error here.
  fs::create_directories(installers_cache_dir, error);
  if (error) return std::unexpected(error.message());
  const auto jar = installers_cache_dir / fmt::format("{}-{}-installer.jar", family.artifact, version_text);
  if (auto fetched = fetch_cached_installer(context, family.artifact, url, jar); !fetched) return fetched;
  // The download can take long, so cancellation is asked about again before the target folder is
  // claimed.
  if (auto cancelled = check_not_cancelled(context); !cancelled) return cancelled;
  // Has to come after the fetch, which writes only to the cache, and before the installer, which
  // writes to the target.
  if (auto writing = begin_writing(context); !writing) return writing;

  core::log::logger(kLogTarget)
      ->info("Running {} server installer headlessly into {}...", family.artifact, target_dir.string());
  report(context, fmt::format("Running the {} installer (this can take a few minutes)...", family.artifact));
  InstallerRun run{
      .command = {context.java_for(minecraft_version).string(), "-jar", jar.string(), std::string(family.option),
                  target_dir.string()},
      .working_dir = target_dir,
      .limit = context.installer_limit,
      .cancelled = context.cancelled,
      .poll = context.installer_poll,
  };
  auto code = run_installer_process(run);
  if (!code) return std::unexpected(std::move(code.error()));
  if (*code != 0) {
    return std::unexpected(fmt::format("{} server installer failed with exit code {}", family.artifact, *code));
  }
  return {};
}

// Refuses only a proven mismatch: when the argument file is absent, unreadable, not UTF-8 or names
// no version, the folder passes.
InstallResult check_forge_target_version(const fs::path& server_dir, std::string_view minecraft_version,
                                         const core::model::ModLoaderInfo& loader) {
  const auto type = core::model::parse_loader_type(loader.type);
  // An unrecognised type is an empty optional, which differs from both values and so returns here;
  // below, *type always holds a value.
  if (type != core::model::LoaderType::forge && type != core::model::LoaderType::neoforge) return {};
  const auto args_file = process::find_forge_args_file(server_dir, loader.version);
  if (!args_file) return {};
  const auto text = read_text_file(*args_file);
  if (!text || !core::text::is_valid_utf8(*text)) return {};
  const auto target = scan_fml_mc_version(*text);
  if (!target || target->empty() || core::text::trim(minecraft_version).empty()) return {};
  // Compared as plain text, so "1.21" and "1.21.0" count as different versions.
  if (*target == minecraft_version) return {};
  return std::unexpected(fmt::format(
      "Installed {} server targets Minecraft {} but config.minecraftVersion is {}. Set 'minecraftVersion' to {} "
      "(or pick a 'modLoader.version' that matches {}).",
      core::model::loader_type_name(*type), *target, minecraft_version, *target, minecraft_version));
}

}  // namespace dravik::server::installer
