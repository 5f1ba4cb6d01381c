#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "server/app_state.hpp"
#include "server/services/crash_analyzer/crash_types.hpp"

namespace dravik::server::services::crash_analyzer {

// Completes a missing-dependency or duplicate-mod diagnosis with a ready
// fix found in the server folder and on the mod platforms; other
// diagnoses are left alone. Platform lookups give up at `deadline`.
void enrich_crash_analysis(const AppState& state, std::string_view instance_id,
                           const std::filesystem::path& server_dir, CrashAnalysis& analysis,
                           std::chrono::steady_clock::time_point deadline);

}  // namespace dravik::server::services::crash_analyzer
