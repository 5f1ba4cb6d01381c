#pragma once

#include <string>

#include "server/services/import/import_analysis.hpp"

namespace dravik::server::services {

// The analysis as one compact JSON object, members in their fixed order,
// absent values written as null.
std::string import_analysis_json(const ImportAnalysis& analysis);

}  // namespace dravik::server::services
