/*
 * Turns a crash analysis into the JSON report, with category names taken from a table and actions
 * written by crash_action_to_json. Each member is present in every report, whether or not there is
 * something to put in it.
 */
#include "server/services/crash_analyzer/crash_analysis_json.hpp"

#include <array>
#include <cstddef>

#include "server/services/crash_analyzer/crash_action_json.hpp"

namespace dravik::server::services::crash_analyzer {

namespace {

// Indexed by the enumeration's value.
constexpr std::array<std::string_view, 13> kCategoryNames{
    "missingDependency", "outdatedDependency",  "modIncompatibility", "duplicateMods",
    "javaVersionMismatch", "outOfMemory",       "corruptedConfig",    "corruptedWorld",
    "mixinFailure",      "clientOnlyModOnServer", "eulaNotAccepted",  "genericCrashReport",
    "unknown",
};
// Catches a category added without a name, as long as `unknown` stays the last one. It does not
// notice two names in the wrong order.
static_assert(static_cast<std::size_t>(CrashCategory::unknown) + 1 == kCategoryNames.size());

}  // namespace

std::string_view crash_category_name(CrashCategory category) {
  const auto index = static_cast<std::size_t>(category);
  // A value outside the enumeration, such as a cast 20, gets the last name, "unknown", instead of
  // reading past the table.
  return index < kCategoryNames.size() ? kCategoryNames[index] : kCategoryNames.back();
}

nlohmann::ordered_json crash_analysis_to_json(const CrashAnalysis& analysis) {
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  report["isCrash"] = analysis.is_crash;
  report["category"] = crash_category_name(analysis.category);
  report["title"] = analysis.title;
  report["plainEnglishSummary"] = analysis.plain_english_summary;
  report["technicalDetails"] = analysis.technical_details;
  report["relevantLogLines"] = analysis.relevant_log_lines;
  report["primaryAction"] = analysis.primary_action ? crash_action_to_json(*analysis.primary_action) : nullptr;
  // Made an array from the start, because a default JSON value is null and would stay so when
  // there are no secondary actions.
  auto secondary = nlohmann::ordered_json::array();
  for (const auto& action : analysis.secondary_actions) secondary.push_back(crash_action_to_json(action));
  report["secondaryActions"] = std::move(secondary);
  report["sanitizedLog"] = analysis.sanitized_log;
  return report;
}

}  // namespace dravik::server::services::crash_analyzer
