/*
 * Produces the crash report for one server from its last run. The chosen log is sanitised before
 * it is diagnosed, so the diagnosis and the stored log come from the same redacted text. Without a
 * log, or after a clean stop, a short no-crash answer takes the diagnosis's place.
 */
#include "server/services/crash_analyzer/crash_analysis.hpp"

#include <string_view>
#include <utility>

#include "server/services/crash_analyzer/crash_signatures.hpp"

namespace dravik::server::services::crash_analyzer {

namespace {

constexpr std::string_view kNoCrashTitle = "No Crashes Detected";
constexpr std::string_view kRunningSummary = "Server is currently running.";
constexpr std::string_view kNoLogSummary = "The server appears healthy and no crash logs were found.";
constexpr std::string_view kCleanStopSummary = "Server stopped cleanly.";

CrashAnalysis no_crash(std::string_view summary) {
  CrashAnalysis analysis;
  analysis.title = kNoCrashTitle;
  analysis.plain_english_summary = summary;
  return analysis;
}

// A stop the user asked for that ended with 0 is no crash, unless the log
// still shows one.
bool clean_stop(const std::optional<instance::RunInfo>& run, const CrashAnalysis& analysis) {
  return run && run->stop_requested && run->exit_code == 0 && analysis.category == CrashCategory::unknown;
}

}  // namespace

CrashAnalysis running_server_analysis() { return no_crash(kRunningSummary); }

CrashAnalysis analyze_instance_crash(const InstanceCrashInputs& inputs) {
  CrashAnalysis analysis;
  if (auto chosen = choose_crash_log(inputs.instance_dir, inputs.run, inputs.now)) {
    std::string sanitized = sanitize_log(chosen->text);
    analysis = analyze_crash_log(sanitized, chosen->source);
    // Enrichment works on the finished diagnosis and runs before the log text is moved in below.
    if (inputs.enrich) inputs.enrich(analysis);
    analysis.sanitized_log = std::move(sanitized);
  } else {
    analysis = no_crash(kNoLogSummary);
  }
  // Judged last because it depends on the final category. A requested stop with exit code 0
  // replaces the whole analysis, its log included.
  if (clean_stop(inputs.run, analysis)) return no_crash(kCleanStopSummary);
  return analysis;
}

}  // namespace dravik::server::services::crash_analyzer
