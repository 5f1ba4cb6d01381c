/*
 * Installs the server software of the vanilla, Fabric and Quilt routes. Each route first settles
 * versions and download locations from metadata, looks for cancellation between network steps, and
 * calls begin_writing only once these lookups have succeeded. Vanilla and Fabric then store a jar
 * at the path given, while Quilt fetches an installer jar into a cache folder and runs it as a
 * Java process in the target folder. Failures come back as text in the result, and the first one
 * ends the route.
 */
#include "server/installer/loader_install.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/api/versions/upstream_urls.hpp"
#include "core/log/logging.hpp"
#include "server/installer/log_target.hpp"
#include "core/text/whitespace.hpp"
#include "server/installer/cached_installer.hpp"
#include "server/installer/installer_run.hpp"
#include "server/installer/upstream_fetch.hpp"
#include "server/installer/version_documents.hpp"

namespace dravik::server::installer {
namespace {

namespace fs = std::filesystem;
namespace urls = core::api::versions;

constexpr std::string_view kQuiltLatest = "latest";

// The string member `key` of an object, when there is one.
std::optional<std::string> string_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  const auto found = value.find(key);
  // The type is checked before reading because get<std::string> throws on a number or null, and
  // metadata from the network may hold either.
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

void report_downloaded(const InstallContext& context, const fs::path& file, bool verified) {
  // With an error code a failed size lookup only changes the message; the throwing overload would
  // turn a finished download into a failure.
  std::error_code error;
  const auto size = fs::file_size(file, error);
  const auto shown = error ? std::string("size unknown") : size_text(size);
  report(context, fmt::format("Downloaded {} ({}){}", file.filename().string(), shown, verified ? ", SHA-1 verified" : ""));
}

}  // namespace

// Takes the configured version, or asks the meta service when that is blank, and puts either
// through check_version before handing it to the caller. A configured version is trimmed only for
// the blank test and is otherwise passed on as written.
std::expected<std::string, std::string> resolve_loader_version(const InstallContext& context,
                                                               std::string_view minecraft_version,
                                                               std::string_view base,
                                                               const core::model::ModLoaderInfo& loader) {
  std::string version = loader.version;
  if (core::text::trim(version).empty()) {
    auto list = fetch_metadata_array(context.http, fmt::format("{}/versions/loader/{}", base, minecraft_version));
    if (!list) return fail(std::move(list.error()));
    std::optional<std::string> found;
    // The first entry decides, and no sorting is done here. An empty list, a first entry without
    // "loader" and a "loader" without a string "version" all end in the same error below.
    if (!list->empty() && list->front().is_object()) {
      const auto member = list->front().find("loader");
      if (member != list->front().end()) found = string_member(*member, "version");
    }
    if (!found) return fail(fmt::format("No loader versions found for MC {} at {}", minecraft_version, base));
    version = std::move(*found);
  }
  if (auto checked = check_version("Loader version", version); !checked) return fail(std::move(checked.error()));
  return version;
}

// Follows two documents to the jar: the manifest gives the URL of the version's own document, and
// that gives the jar's URL and SHA-1. The id must match exactly, so "1.20" does not find "1.20.1".
InstallResult install_vanilla(const InstallContext& context, const fs::path& server_jar,
                              std::string_view minecraft_version) {
  auto text = fetch_metadata_text(context.http, urls::kMojangManifestUrl);
  if (!text) return fail(std::move(text.error()));
  auto manifest = read_version_manifest(*text);
  if (!manifest) return fail(fmt::format("Invalid JSON from {}: {}", urls::kMojangManifestUrl, manifest.error().message));
  const auto entry = std::find_if(manifest->versions.begin(), manifest->versions.end(),
                                  [&](const VersionEntry& e) { return e.id == minecraft_version; });
  if (entry == manifest->versions.end()) {
    return fail(fmt::format("Minecraft version not found in Mojang manifest: {}", minecraft_version));
  }
  if (auto cancelled = check_not_cancelled(context); !cancelled) return cancelled;
  auto document = fetch_metadata_json(context.http, entry->url);
  if (!document) return fail(std::move(document.error()));
  const auto download = find_server_download(*document);
  if (!download) return fail(fmt::format("Version {} has no downloadable server jar", minecraft_version));
  if (auto cancelled = check_not_cancelled(context); !cancelled) return cancelled;
  // Called after the last lookup, so an unknown version or a missing server jar ends the install
  // before this point.
  if (auto writing = begin_writing(context); !writing) return writing;
  core::log::logger(kLogTarget)->info("Downloading vanilla server jar for MC {}...", minecraft_version);
  report(context, fmt::format("Downloading the Minecraft {} server jar from {}...", minecraft_version,
                              url_host(download->url)));
  auto stored = download_checked(context.http, download->url, server_jar, download->sha1);
  if (!stored) return fail(std::move(stored.error()));
  report_downloaded(context, server_jar, true);
  return {};
}

// Needs both a loader and an installer version, as the jar's URL is built from them and the game
// version: game 1.20.4, loader 0.15.0 and installer 1.0.0 give a path ending in
// "/1.20.4/0.15.0/1.0.0/server/jar".
InstallResult install_fabric(const InstallContext& context, const fs::path& server_jar,
                             std::string_view minecraft_version, const core::model::ModLoaderInfo& loader) {
  auto loader_version = resolve_loader_version(context, minecraft_version, urls::kFabricMetaBase, loader);
  if (!loader_version) return fail(std::move(loader_version.error()));
  if (auto cancelled = check_not_cancelled(context); !cancelled) return cancelled;
  auto installers = fetch_metadata_array(context.http, fmt::format("{}/versions/installer", urls::kFabricMetaBase));
  if (!installers) return fail(std::move(installers.error()));
  const auto installer_version = installers->empty() ? std::nullopt : string_member(installers->front(), "version");
  if (!installer_version) return fail("No installer versions found at meta API");
  // This text comes from the network and becomes part of a URL, so it is checked as the loader
  // version was.
  if (auto checked = check_version("Installer version", *installer_version); !checked) return checked;
  const auto url = fmt::format("{}/versions/loader/{}/{}/{}/server/jar", urls::kFabricMetaBase, minecraft_version,
                               *loader_version, *installer_version);
  if (auto cancelled = check_not_cancelled(context); !cancelled) return cancelled;
  if (auto writing = begin_writing(context); !writing) return writing;
  core::log::logger(kLogTarget)
      ->info("Downloading {} server launcher (MC {}, loader {})...", "Fabric", minecraft_version, *loader_version);
  report(context, fmt::format("Downloading the Fabric server launcher (loader {}) from {}...", *loader_version,
                              url_host(url)));
  // There is no digest to compare with, hence nullopt here and an unverified report below.
  auto stored = download_checked(context.http, url, server_jar, std::nullopt);
  if (!stored) return fail(std::move(stored.error()));
  report_downloaded(context, server_jar, false);
  return {};
}

// Unlike the other routes this one runs a program: the installer jar is fetched through the cache,
// and the process then fills target_dir. Success means that the process exited with 0; the files
// it wrote are not looked at here.
InstallResult install_quilt(const InstallContext& context, const fs::path& target_dir,
                            const fs::path& installers_cache_dir, std::string_view minecraft_version,
                            const core::model::ModLoaderInfo& loader) {
  auto loader_version = resolve_loader_version(context, minecraft_version, urls::kQuiltMetaBase, loader);
  if (!loader_version) return fail(std::move(loader_version.error()));
  if (auto cancelled = check_not_cancelled(context); !cancelled) return cancelled;
  auto installers = fetch_metadata_array(context.http, fmt::format("{}/versions/installer", urls::kQuiltMetaBase));
  if (!installers) return fail(std::move(installers.error()));
  if (installers->empty()) return fail("No Quilt installer versions found at meta API");
  const auto url = string_member(installers->front(), "url");
  if (!url) return fail("Missing Quilt installer download URL");
  // The URL is required, but the version only names the cached file, so a missing one falls back
  // and gives "quilt-installer-latest.jar".
  const auto installer_version = string_member(installers->front(), "version").value_or(std::string(kQuiltLatest));
  if (auto checked = check_version("Installer version", installer_version); !checked) return checked;

  std::error_code error;
  fs::create_directories(installers_cache_dir, error);
  if (error) return fail(error.message());
  const auto jar = installers_cache_dir / fmt::format("quilt-installer-{}.jar", installer_version);
  if (auto fetched = fetch_cached_installer(context, "Quilt", *url, jar); !fetched) return fetched;
  // The process is started with this folder as its working directory, so it has to exist before
  // the run.
  fs::create_directories(target_dir, error);
  if (error) return fail(error.message());
  if (auto cancelled = check_not_cancelled(context); !cancelled) return cancelled;
  if (auto writing = begin_writing(context); !writing) return writing;

  std::vector<std::string> command{context.java_for(minecraft_version).string(), "-jar", jar.string(), "install",
                                   "server", std::string(minecraft_version)};
  // The loader version is a positional argument after the game version, so an empty one is left
  // out instead of being passed as an empty string.
  if (!loader_version->empty()) command.push_back(*loader_version);
  command.push_back("--download-server");
  command.push_back("--install-dir=" + target_dir.string());
  core::log::logger(kLogTarget)->info("Running Quilt installer into {}...", target_dir.string());
  report(context, "Running the Quilt installer...");
  auto code = run_installer_process({.command = std::move(command),
                                     .working_dir = target_dir,
                                     .limit = context.installer_limit,
                                     .cancelled = context.cancelled,
                                     .poll = context.installer_poll});
  // No exit code at all and a nonzero exit code are separate failures with their own messages.
  if (!code) return fail(std::move(code.error()));
  if (*code != 0) return fail(fmt::format("Quilt installer failed with exit code {}", *code));
  return {};
}

}  // namespace dravik::server::installer
