/*
 * Resolves an instance id through the registry and makes sure its branding folder exists before
 * handing back the path. Failures come back as the ApiError to answer with, so a caller can return
 * them unchanged.
 */
#include "server/web/controllers/branding/branding_folder.hpp"

#include <cerrno>
#include <system_error>

#include "core/fs/confined_path.hpp"

#include "core/model/instance_id.hpp"
#include "server/services/branding/branding_files.hpp"
#include "server/web/controllers/instances/instance_paths.hpp"

namespace dravik::server::web::controllers::branding {

using namespace dravik::server::web::controllers::instances;

using namespace dravik::server::web::routing;

std::expected<std::filesystem::path, ApiError> ensure_branding_dir(const instance::InstanceManager& instances,
                                                                   std::string_view id) {
  auto config = instances.get_instance(id);
  if (!config) return std::unexpected(api_error_from_registry_error(config.error()));
  // Built from the id in the registry's config, not from the caller's text.
  const auto folder = core::model::instance_folder(instances.instances_dir(), config->id);
  if (!folder) {
    return std::unexpected(ApiError::not_found("Instance not found: " + std::string(id)));
  }
  std::filesystem::path branding = *folder / services::kBrandingFolder;
  // Only the branding folder itself: an instance folder a delete took away
  // meanwhile stays away.
  if (auto made = core::fs::create_directory_beneath(*folder, services::kBrandingFolder);
      !made && made.error().errno_value != EEXIST) {
    // A folder that already exists (EEXIST) counts as success, so repeated calls return the same
    // path. Other failures carry an errno, hence the generic category.
    return std::unexpected(map_io_error(std::error_code(made.error().errno_value, std::generic_category())));
  }
  return branding;
}

}  // namespace dravik::server::web::controllers::branding
