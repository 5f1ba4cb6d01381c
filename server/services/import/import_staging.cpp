#include "server/services/import/import_staging.hpp"

namespace dravik::server::services {

std::string draw_import_id() { return {}; }

bool is_import_id(std::string_view) { return false; }

}  // namespace dravik::server::services
