// The crash analysis, measured (bench/crash_analysis.sh drives it):
//   crash_analysis_bench recall <corpus folder>
//     each log of expected.tsv redacted and diagnosed; every crash log whose
//     category (and named dependency, configuration path or Java release)
//     differs is printed with the line that decided it; then the recall over
//     the crash logs and the count of healthy logs reported as crashes.
//   crash_analysis_bench write-report <file>
//     writes the 4 MiB crash report of the tests.
//   crash_analysis_bench throughput <file> <rounds> <redacted output file>
//     redaction and matching of the file, median of the rounds, in MiB/s;
//     the redacted text is written out to be compared with perl's.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "server/services/crash_analyzer/crash_signatures.hpp"
#include "tests/fixtures/crash_log_corpus.hpp"
#include "tests/fixtures/large_crash_report.hpp"

namespace crash = dravik::server::services::crash_analyzer;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int recall(const fs::path& corpus) {
  int crashes = 0;
  int found = 0;
  int healthy = 0;
  int false_alarms = 0;
  for (const auto& row : dravik::tests::read_crash_log_expectations(corpus)) {
    const std::string redacted = crash::sanitize_log(dravik::tests::read_whole_file(corpus / row.file));
    const crash::CrashAnalysis analysis = crash::analyze_crash_log(redacted, row.file);
    const std::string category = dravik::tests::crash_category_text(analysis.category);
    const std::string detail = dravik::tests::crash_analysis_detail(analysis);
    if (row.category == "unknown") {
      ++healthy;
      if (analysis.is_crash) {
        ++false_alarms;
        std::printf("FALSE ALARM %s: %s; line: %s\n", row.file.c_str(), category.c_str(),
                    analysis.technical_details.c_str());
      }
      continue;
    }
    ++crashes;
    if (category == row.category && (row.detail.empty() || detail == row.detail)) {
      ++found;
      continue;
    }
    std::printf("MISS %s: expected %s [%s], got %s [%s]; line: %s\n", row.file.c_str(), row.category.c_str(),
                row.detail.c_str(), category.c_str(), detail.c_str(), analysis.technical_details.c_str());
  }
  if (crashes == 0) {
    std::printf("no crash logs in %s\n", corpus.c_str());
    return 1;
  }
  std::printf("crash logs: %d, diagnosed as expected: %d\n", crashes, found);
  std::printf("healthy logs: %d, reported as crashes: %d\n", healthy, false_alarms);
  std::printf("recall: %.3f\n", static_cast<double>(found) / crashes);
  std::printf("false alarms: %d\n", false_alarms);
  return 0;
}

int write_report(const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  const std::string report = dravik::tests::large_crash_report();
  out.write(report.data(), static_cast<std::streamsize>(report.size()));
  return out ? 0 : 1;
}

int throughput(const fs::path& file, int rounds, const fs::path& output) {
  const std::string text = dravik::tests::read_whole_file(file);
  if (text.empty()) return 1;
  std::vector<double> seconds;
  std::vector<double> redaction;
  std::vector<double> matching;
  std::string redacted;
  crash::CrashAnalysis analysis;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    redacted = crash::sanitize_log(text);
    const auto redacted_at = Clock::now();
    analysis = crash::analyze_crash_log(redacted, file.filename().string());
    const auto end = Clock::now();
    seconds.push_back(std::chrono::duration<double>(end - start).count());
    redaction.push_back(std::chrono::duration<double>(redacted_at - start).count());
    matching.push_back(std::chrono::duration<double>(end - redacted_at).count());
  }
  const auto median = [](std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
  };
  std::ofstream(output, std::ios::binary).write(redacted.data(), static_cast<std::streamsize>(redacted.size()));
  std::printf("diagnosis: %s (%s)\n", dravik::tests::crash_category_text(analysis.category).c_str(),
              analysis.technical_details.c_str());
  std::printf("redact median: %.1f ms, match median: %.1f ms\n", median(redaction) * 1000, median(matching) * 1000);
  std::printf("redact+match median: %.1f ms\n", median(seconds) * 1000);
  std::printf("throughput MiB/s: %.1f\n", static_cast<double>(text.size()) / (1024.0 * 1024.0) / median(seconds));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "recall" && argc == 3) return recall(argv[2]);
  if (mode == "write-report" && argc == 3) return write_report(argv[2]);
  if (mode == "throughput" && argc == 5) return throughput(argv[2], std::max(1, std::atoi(argv[3])), argv[4]);
  std::fprintf(stderr,
               "usage: crash_analysis_bench recall <corpus> | write-report <file> | "
               "throughput <file> <rounds> <output>\n");
  return 2;
}
