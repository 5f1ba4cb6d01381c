/*
 * Wraps the core file name rules for the mod services, turning a refusal into a bad request error.
 */
#include "server/services/mods/mod_file_names.hpp"

#include "core/export/filenames.hpp"

namespace dravik::server::services {

std::expected<std::string, ModServiceError> sanitize_mod_filename(std::string_view name) {
  auto safe = core::export_::sanitize_mod_filename(name);
  if (!safe) return std::unexpected(ModServiceError::bad_request(std::move(safe.error())));
  return std::move(*safe);
}

// True only for a name the sanitiser accepts and leaves unchanged, so a stored name can be joined
// to the mods folder as it stands.
bool is_sanitised_mod_filename(std::string_view filename) {
  const auto safe = core::export_::sanitize_mod_filename(filename);
  return safe && *safe == filename;
}

bool is_reserved_device_name(std::string_view upper_stem) { return core::export_::is_reserved_device_name(upper_stem); }

}  // namespace dravik::server::services
