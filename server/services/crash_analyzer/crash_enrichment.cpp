#include "server/services/crash_analyzer/crash_enrichment.hpp"

// Placeholder body; the remediation lookup replaces it.
namespace dravik::server::services::crash_analyzer {

void enrich_crash_analysis(const AppState&, std::string_view, const std::filesystem::path&, CrashAnalysis&,
                           std::chrono::steady_clock::time_point) {}

}  // namespace dravik::server::services::crash_analyzer
