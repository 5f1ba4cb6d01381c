#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "server/services/crash_analyzer/crash_types.hpp"

namespace dravik::server::services::crash_analyzer {

// The category's name as it travels ("missingDependency", ...).
std::string_view crash_category_name(CrashCategory category);

// The report in its travelling member order; primaryAction null when none.
nlohmann::ordered_json crash_analysis_to_json(const CrashAnalysis& analysis);

}  // namespace dravik::server::services::crash_analyzer
