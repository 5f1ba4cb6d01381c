#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "server/services/manifest/bom_operation_error.hpp"
#include "server/services/mods/mods_context.hpp"

namespace dravik::server::services {

inline constexpr std::string_view kDisabledCopyExists = "A disabled copy of {} already exists";

// Enables or disables mods by renaming their jars to and from "<name>.disabled",
// then sets `enabled` on their rows and saves. All names are checked before
// anything changes: a name the sanitiser refuses, or a disable whose
// ".disabled" file exists already ("A disabled copy of {} already exists"),
// fails (invalid) with nothing renamed. A failed rename or save undoes the
// renames made so far (io error). Names with no file are skipped; gives the
// safe names that have a file, in request order.
std::expected<std::vector<std::string>, BomOperationError> set_mods_enabled(const ModsContext& context,
                                                                            const std::vector<std::string>& filenames,
                                                                            bool enabled);

}  // namespace dravik::server::services
