/*
 * Checks the JSON form of a crash analysis: the name of each category, the order of the report's
 * members and the way fix actions are embedded. The report is first written with no actions and
 * compared as text, then given actions that are compared with what the action writer makes of
 * them. Both writers must therefore agree on one form.
 */
#include "server/services/crash_analyzer/crash_analysis_json.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "server/services/crash_analyzer/crash_action_json.hpp"

namespace dravik::server::services::crash_analyzer {
namespace {

TEST(CrashAnalysisJsonTest, CategoriesTravelByTheirNames) {
  // The names are spelled out by hand, so renaming an enumerator cannot silently change the text
  // in the JSON. The loop covers only what is listed here, and a new category needs its own row.
  const std::pair<CrashCategory, const char*> names[] = {
      {CrashCategory::missingDependency, "missingDependency"},
      {CrashCategory::outdatedDependency, "outdatedDependency"},
      {CrashCategory::modIncompatibility, "modIncompatibility"},
      {CrashCategory::duplicateMods, "duplicateMods"},
      {CrashCategory::javaVersionMismatch, "javaVersionMismatch"},
      {CrashCategory::outOfMemory, "outOfMemory"},
      {CrashCategory::corruptedConfig, "corruptedConfig"},
      {CrashCategory::corruptedWorld, "corruptedWorld"},
      {CrashCategory::mixinFailure, "mixinFailure"},
      {CrashCategory::clientOnlyModOnServer, "clientOnlyModOnServer"},
      {CrashCategory::eulaNotAccepted, "eulaNotAccepted"},
      {CrashCategory::genericCrashReport, "genericCrashReport"},
      {CrashCategory::unknown, "unknown"},
  };
  for (const auto& [category, name] : names) EXPECT_EQ(crash_category_name(category), name);
}

TEST(CrashAnalysisJsonTest, TheReportKeepsItsMemberOrderAndCarriesActionsInTheirForm) {
  CrashAnalysis analysis;
  analysis.is_crash = true;
  analysis.category = CrashCategory::outOfMemory;
  analysis.title = "T";
  analysis.plain_english_summary = "S \"quoted\"";
  analysis.technical_details = "D";
  analysis.relevant_log_lines = {"a", "b"};
  analysis.sanitized_log = "a\nb";
  // With no actions set, primaryAction is still written as null and secondaryActions as an empty
  // array, so the set of members does not vary. The newline in the log must appear as an escape.
  EXPECT_EQ(core::json::to_compact(crash_analysis_to_json(analysis)),
            R"({"isCrash":true,"category":"outOfMemory","title":"T","plainEnglishSummary":"S \"quoted\"",)"
            R"("technicalDetails":"D","relevantLogLines":["a","b"],"primaryAction":null,"secondaryActions":[],)"
            R"("sanitizedLog":"a\nb"})");

  const CrashRemediationAction primary = AdjustMemory{4, 6};
  const CrashRemediationAction secondary = AcceptEula{};
  analysis.primary_action = primary;
  analysis.secondary_actions = {secondary};
  const auto report = crash_analysis_to_json(analysis);
  // Compared with the action writer's output instead of a literal, so the exact form is fixed in
  // one place, the action tests.
  EXPECT_EQ(report.at("primaryAction"), crash_action_to_json(primary));
  // Checked first because the next line reads element 0.
  ASSERT_EQ(report.at("secondaryActions").size(), 1u);
  EXPECT_EQ(report.at("secondaryActions").at(0), crash_action_to_json(secondary));
}

}  // namespace
}  // namespace dravik::server::services::crash_analyzer
