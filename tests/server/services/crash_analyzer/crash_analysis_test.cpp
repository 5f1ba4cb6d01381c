/*
 * Checks the analysis of an instance from its folder and its last run. A log is read, redacted,
 * given to the signature matcher and then to the enrichment callback, and only after that is it
 * decided whether the outcome is just a clean stop. The table varies whether a log exists, how the
 * run ended and whether the enrichment finds a crash. A second test covers the fixed answer for a
 * server that is still running.
 */
#include "server/services/crash_analyzer/crash_analysis.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "server/services/crash_analyzer/crash_signatures.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::server::services::crash_analyzer {
namespace {

using std::chrono::system_clock;

// Carries an address and a user's path so that redaction has something to work on. The final
// newline matters: the expected text is built without it.
constexpr std::string_view kLog = "[12:00:00] [Server thread/INFO]: Connecting to 10.0.0.5 as C:\\Users\\player1\\server\n";

struct Case {
  const char* name;
  bool with_log;
  std::optional<instance::RunInfo> run;
  bool enrichment_marks;   // the enrichment turns the diagnosis into a crash
  const char* summary;     // expected; empty: the matcher's (or the enrichment's)
  bool keeps_log;
};

TEST(CrashAnalysisTest, LogsAreRedactedDiagnosedCompletedAndCleanStopsTold) {
  const auto started = system_clock::now();
  const instance::RunInfo clean{started, 0, true};
  const instance::RunInfo crashed{started, 1, false};
  // The last three cases share one log. After a clean stop with nothing found, the log is dropped
  // and the clean stop is told; after a crash the same log is kept. When the enrichment marks a
  // crash, its diagnosis wins even over a clean stop.
  const Case cases[] = {
      {"no log and no run", false, std::nullopt, false, "The server appears healthy and no crash logs were found.", false},
      {"no log after a clean stop", false, clean, false, "Server stopped cleanly.", false},
      {"no log after a crash", false, crashed, false, "The server appears healthy and no crash logs were found.", false},
      {"a log after a clean stop, nothing found", true, clean, false, "Server stopped cleanly.", false},
      {"a log after a crash", true, crashed, false, "", true},
      {"a completed diagnosis is no clean stop", true, clean, true, "completed", true},
  };
  for (const auto& c : cases) {
    tests::TempDir root;
    if (c.with_log) root.write("server/logs/latest.log", kLog);
    std::vector<CrashAnalysis> seen;
    InstanceCrashInputs inputs{
        .instance_dir = root.path(),
        .run = c.run,
        .now = [&] { return started; },
        .enrich =
            [&](CrashAnalysis& analysis) {
              // The copy is taken before any change, so seen holds what the matcher produced and
              // not what this callback makes of it.
              seen.push_back(analysis);
              if (!c.enrichment_marks) return;
              analysis.is_crash = true;
              analysis.category = CrashCategory::missingDependency;
              analysis.plain_english_summary = "completed";
            },
    };
    const CrashAnalysis result = analyze_instance_crash(inputs);
    const std::string sanitized = sanitize_log(std::string(kLog.substr(0, kLog.size() - 1)));
    // The enrichment sees the matcher's diagnosis of the redacted text, before the log is attached.
    ASSERT_EQ(seen.size(), c.with_log ? 1u : 0u) << c.name;
    if (c.with_log) {
      EXPECT_EQ(seen[0], analyze_crash_log(sanitized, "logs/latest.log")) << c.name;
    }
    // An empty summary means the text is the matcher's own and is not pinned here.
    if (*c.summary != '\0') {
      EXPECT_EQ(result.plain_english_summary, c.summary) << c.name;
    }
    EXPECT_EQ(result.sanitized_log, c.keeps_log ? sanitized : "") << c.name;
    // Every case that drops the log must also end as no crash, with no leftover action or title
    // from the matcher.
    if (!c.keeps_log) {
      EXPECT_EQ(result.title, "No Crashes Detected") << c.name;
      EXPECT_FALSE(result.is_crash) << c.name;
      EXPECT_FALSE(result.primary_action) << c.name;
    }
  }
}

// The answer is built without any input, so there is no log, no lines and no action to offer.
TEST(CrashAnalysisTest, ARunningServerIsAnsweredWithoutFiles) {
  const CrashAnalysis running = running_server_analysis();
  EXPECT_FALSE(running.is_crash);
  EXPECT_EQ(running.category, CrashCategory::unknown);
  EXPECT_EQ(running.title, "No Crashes Detected");
  EXPECT_EQ(running.plain_english_summary, "Server is currently running.");
  EXPECT_TRUE(running.relevant_log_lines.empty() && running.sanitized_log.empty() && !running.primary_action);
}

}  // namespace
}  // namespace dravik::server::services::crash_analyzer
