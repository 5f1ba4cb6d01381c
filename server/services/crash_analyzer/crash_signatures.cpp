#include "server/services/crash_analyzer/crash_signatures.hpp"

// Placeholder bodies; the matcher replaces them.
namespace dravik::server::services::crash_analyzer {

CrashAnalysis analyze_crash_log(std::string_view, std::string_view) {
  CrashAnalysis analysis;
  analysis.title = "No Crashes Detected";
  analysis.plain_english_summary = "No known fatal crash signatures were found in the server logs.";
  return analysis;
}

std::vector<std::string_view> split_log_lines(std::string_view) { return {}; }
std::vector<std::string> collect_relevant_lines(std::span<const std::string_view>, std::size_t, std::size_t) {
  return {};
}
std::optional<std::string> extract_dependency_id(std::string_view, std::span<const std::string>) {
  return std::nullopt;
}
std::optional<std::string> extract_config_path(std::string_view) { return std::nullopt; }
CrashRemediationAction reset_config_action(std::string_view path) {
  return ResetConfigFile{std::string(path), std::string(path) + ".bak"};
}
std::int32_t java_major_from_class_version(std::string_view) { return 0; }
std::string sanitize_log(std::string_view text) { return std::string(text); }

}  // namespace dravik::server::services::crash_analyzer
