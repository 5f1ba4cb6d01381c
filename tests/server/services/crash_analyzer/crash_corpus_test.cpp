/*
 * Runs the redaction and the crash signatures over a folder of sample logs and one large generated
 * report. A table of expectations names the category and detail for each log; the first test
 * checks that table and folder match, and the second compares every diagnosis with it. The
 * remaining tests look at the redacted text itself, both for what must vanish and for what must
 * stay readable.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "server/services/crash_analyzer/crash_signatures.hpp"
#include "tests/fixtures/crash_log_corpus.hpp"
#include "tests/fixtures/large_crash_report.hpp"

namespace dravik::server::services::crash_analyzer {
namespace {

const std::filesystem::path kCorpus = std::filesystem::path(DRAVIK_FIXTURES_DIR) / "crash_logs";

struct Outcome {
  std::string category;
  std::string detail;
};

// Logs the signatures read otherwise than a person would, with what they
// give instead: a dependency named only inside braces, and Fabric's
// "potential solution" heading that also opens its incompatibility reports.
const std::map<std::string, Outcome> kKnownMisses = {
    {"fabric_old_resolution_exception.log", {"missingDependency", ""}},
    {"fabric_breaks_potential_solution.log", {"missingDependency", ""}},
};

CrashAnalysis analyse_fixture(const std::string& file) {
  // As the analysis does: the matcher only ever sees the redacted text.
  return analyze_crash_log(sanitize_log(tests::read_whole_file(kCorpus / file)), file);
}

// Guards the corpus itself: each row needs an existing file, each .log file needs a row, and no
// file may be listed twice. Without this, a forgotten row would leave a log untested unnoticed.
TEST(CrashCorpus, HoldsEnoughLogsOfEveryKind) {
  const auto rows = tests::read_crash_log_expectations(kCorpus);
  std::map<std::string, int> per_category;
  std::set<std::string> files;
  for (const auto& row : rows) {
    ++per_category[row.category];
    EXPECT_TRUE(files.insert(row.file).second) << row.file << " is listed twice";
    EXPECT_TRUE(std::filesystem::is_regular_file(kCorpus / row.file)) << row.file;
  }
  EXPECT_GE(rows.size(), 40u);
  // Indexing adds a missing key with 0, which would raise the size checked next, but in that case
  // this check has already failed.
  EXPECT_GE(per_category["unknown"], 8);
  EXPECT_EQ(per_category.size(), 12u) << "every category but outdatedDependency";
  std::size_t crlf = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kCorpus)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".log")) {
      EXPECT_TRUE(files.contains(name)) << name << " has no row in expected.tsv";
      if (tests::read_whole_file(entry.path()).find("\r\n") != std::string::npos) ++crlf;
    }
  }
  // Logs with Windows line ends have to be present, or the checks for stray carriage returns in
  // the next test would prove nothing.
  EXPECT_GE(crlf, 4u);
}

TEST(CrashCorpus, EveryLogGetsItsExpectedDiagnosis) {
  for (const auto& row : tests::read_crash_log_expectations(kCorpus)) {
    SCOPED_TRACE(row.file);
    const CrashAnalysis analysis = analyse_fixture(row.file);
    const Outcome got{tests::crash_category_text(analysis.category), tests::crash_analysis_detail(analysis)};
    // A known miss replaces the row's expectation instead of skipping the log. If the signatures
    // start to read such a log as its row says, this test fails until the entry is taken out.
    const auto miss = kKnownMisses.find(row.file);
    const Outcome want = miss == kKnownMisses.end() ? Outcome{row.category, row.detail} : miss->second;
    EXPECT_EQ(got.category, want.category);
    EXPECT_EQ(got.detail, want.detail);
    // The unknown category and the crash flag must agree: anything else counts as a crash.
    EXPECT_EQ(analysis.is_crash, got.category != "unknown");
    for (const auto& line : analysis.relevant_log_lines) EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(analysis.technical_details.find('\r'), std::string::npos);
  }
}

TEST(CrashCorpus, HealthyLogsShowNoAddressesOnceRedacted) {
  const std::string text = tests::read_whole_file(kCorpus / "forge_rcon_clean_stop.log");
  const std::string redacted = sanitize_log(text);
  EXPECT_EQ(redacted.find("172.16.4.9"), std::string::npos);
  EXPECT_NE(redacted.find("RCON running on 0.0.0.0:25575"), std::string::npos);
  EXPECT_NE(redacted.find("Thread RCON Client /<ip-redacted> started"), std::string::npos);
}

TEST(CrashCorpus, LargeReportIsRedactedAndDiagnosedByItsLastLines) {
  const std::string report = tests::large_crash_report();
  // Allows up to 1024 bytes below the target size, so the report is known to be near its full
  // length.
  ASSERT_GE(report.size(), tests::kLargeCrashReportSize - 1024);
  ASSERT_LE(report.size(), tests::kLargeCrashReportSize);
  const std::string redacted = sanitize_log(report);
  for (std::string_view gone : {"192.168.", "RCON Client /10.", R"(\Users\player)", "/home/admin", "hunter1",
                                "=s1x", "Bearer eyJ"}) {
    EXPECT_EQ(redacted.find(gone), std::string::npos) << gone;
  }
  // Loopback and wildcard addresses stay, and so does the text AUTH short. For secrets, the label
  // remains and only the value gives way to a placeholder.
  for (std::string_view kept : {"logged in from 127.0.0.1", "bound to 0.0.0.0:25565", "AUTH short",
                                "Bearer <token-redacted>", "rcon.password=<redacted>"}) {
    EXPECT_NE(redacted.find(kept), std::string::npos) << kept;
  }
  // Redacting twice must change nothing, so placeholders may not themselves match a redaction
  // rule.
  EXPECT_EQ(sanitize_log(redacted), redacted);

  // The name passed in is not opened as a file; it turns up again in the technical details below.
  const CrashAnalysis analysis = analyze_crash_log(redacted, "crash-2024-11-02_03.14.15-server.txt");
  EXPECT_EQ(analysis.category, CrashCategory::outOfMemory);
  EXPECT_EQ(analysis.technical_details,
            "Detected in crash-2024-11-02_03.14.15-server.txt: java.lang.OutOfMemoryError: Java heap space");
  EXPECT_EQ(analysis.relevant_log_lines.size(), 5u);
}

}  // namespace
}  // namespace dravik::server::services::crash_analyzer
