#include "server/services/import/import_analysis_json.hpp"

namespace dravik::server::services {

std::string import_analysis_json(const ImportAnalysis&) { return "{}"; }

}  // namespace dravik::server::services
