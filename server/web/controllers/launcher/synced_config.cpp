/*
 * Turns a requested config path into an open descriptor with its size and content type. The path
 * is normalised first, then an instance and its server folder are settled, then the normalised
 * path is looked up in the manifest, and only after that is a file opened. Later steps use the
 * normalised path, never the text as sent. Failures come back as ApiError values, and the caller
 * owns the descriptor on success.
 */
#include "server/web/controllers/launcher/synced_config.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/paths/config_sync.hpp"
#include "server/web/controllers/instances/client_sync_context.hpp"
#include "server/web/controllers/instances/instance_paths.hpp"

namespace dravik::server::web::controllers::launcher {

using namespace dravik::server::web::controllers::instances;

using namespace dravik::server::web::routing;

namespace {

constexpr std::string_view kNoInstances = "No server instances available";
constexpr std::string_view kInvalidPath = "Invalid config path: {}";
constexpr std::string_view kNotFound = "Config file not found: {}";
constexpr std::string_view kTraversal = "Path traversal outside instance jail";
constexpr std::string_view kConfigFolder = "config";

// Nothing that could be served: absent, or not a regular file (a folder is
// refused by the confined open with EINVAL).
bool is_missing(int error) {
  return error == ENOENT || error == ENOTDIR || error == EISDIR || error == EINVAL || error == ELOOP;
}

ApiError not_found(std::string_view path) {
  return ApiError::not_found(fmt::format(fmt::runtime(kNotFound), path));
}

// Listed when some configs row names the same file once both are normalised.
bool listed_in_manifest(const AppState& state, const core::model::InstanceConfig& instance, std::string_view path) {
  // Without a current manifest nothing counts as listed, so each request ends in a 404.
  auto bom = client_sync_context(state, instance).bom->current();
  if (!bom) return false;
  return std::ranges::any_of(bom->configs, [path](const core::export_::ConfigFileEntry& entry) {
    // Rows go through the same rule as the request, so two spellings that normalise alike match. A
    // row the rule refuses matches nothing.
    auto normalised = core::paths::validate_config_sync_path(entry.path);
    return normalised && *normalised == path;
  });
}

// A regular file (links followed while they stay inside) beneath `root`.
std::expected<SyncedConfig, core::fs::ConfineError> open_regular(const std::filesystem::path& root,
                                                                 const std::filesystem::path& rel) {
  auto opened = core::fs::open_beneath_for_reading(root, rel);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Type and size are asked of the open descriptor, not of the name, so they describe the very
  // file that was opened even if the name is replaced meanwhile.
  struct stat info {};
  if (::fstat(opened->get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    // ENOENT is among the codes is_missing accepts, so something opened that is not a regular file
    // is answered as not found.
    return std::unexpected(core::fs::ConfineError{"not a regular file", ENOENT, false});
  }
  return SyncedConfig{std::move(*opened), static_cast<std::uint64_t>(info.st_size), ""};
}

}  // namespace

std::string_view config_content_type(std::string_view file_name) {
  // The last dot decides: "a.b.json" is JSON. A name whose only dot comes first, such as ".json",
  // has no extension here and is sent as plain text, as is "name." with nothing after the dot.
  const auto dot = file_name.rfind('.');
  const std::string_view extension =
      dot == std::string_view::npos || dot == 0 ? std::string_view() : file_name.substr(dot + 1);
  if (extension == "json" || extension == "json5") return "application/json; charset=utf-8";
  if (extension == "toml") return "application/toml; charset=utf-8";
  if (extension == "yaml" || extension == "yml") return "application/yaml; charset=utf-8";
  return "text/plain; charset=utf-8";
}

std::expected<SyncedConfig, ApiError> open_synced_config(const AppState& state, std::string_view path,
                                                         const std::optional<core::model::InstanceConfig>& instance) {
  auto normalised = core::paths::validate_config_sync_path(path);
  if (!normalised) return std::unexpected(ApiError::bad_request(fmt::format(fmt::runtime(kInvalidPath), normalised.error())));
  std::optional<core::model::InstanceConfig> chosen = instance;
  if (!chosen) {
    auto all = state.instances->list_instances();
    if (all.empty()) return std::unexpected(ApiError::not_found(std::string(kNoInstances)));
    chosen = std::move(all.front());
  }
  auto server_dir = resolve_instance_server_dir(state, chosen->id);
  if (!server_dir) return std::unexpected(std::move(server_dir.error()));
  // This comes before any open, so a file that exists but is not listed gets the same 404 text as
  // one that is absent.
  if (!listed_in_manifest(state, *chosen, *normalised)) return std::unexpected(not_found(*normalised));

  // The config folder is a path beneath the server folder, so a link named
  // config cannot lead the lookup out either.
  auto opened = open_regular(*server_dir, std::filesystem::path(kConfigFolder) / *normalised);
  // For "options.txt" the first try is config/options.txt and the second options.txt in the server
  // folder. Any failure of the first leads here, and the error handled below is the second one's.
  if (!opened) opened = open_regular(*server_dir, *normalised);
  if (!opened) {
    const auto& error = opened.error();
    // Escapes are tested before the error code, so they give a 400 even when the code is one that
    // is_missing would accept.
    if (error.escapes) return std::unexpected(ApiError::bad_request(std::string(kTraversal)));
    if (is_missing(error.errno_value)) return std::unexpected(not_found(*normalised));
    return std::unexpected(map_io_error(std::error_code(error.errno_value, std::generic_category())));
  }
  opened->content_type = std::string(config_content_type(std::filesystem::path(*normalised).filename().string()));
  return std::move(*opened);
}

}  // namespace dravik::server::web::controllers::launcher
