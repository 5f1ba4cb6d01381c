/*
 * Checks which file is picked to explain a crash and how much of its text comes back. The table
 * cases write files into a temporary instance folder, date them relative to a fixed instant, and
 * hand that same instant in as the clock, so their results do not depend on when the tests run.
 * Crash reports are considered before the latest logs, and a file that is too old, blank or
 * reached through a link out of the instance gives way to the next candidate. The remaining tests
 * cover links, the shortening of large reports and the sort order.
 */
#include "server/services/crash_analyzer/crash_log_choice.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fixtures/temp_dir.hpp"

namespace dravik::server::services::crash_analyzer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;

// Every time in a case is an offset from this instant: the run's start, or
// "now" when the case has no run.
const system_clock::time_point kT{std::chrono::seconds(1'760'000'000)};

struct File {
  std::string rel;  // beneath the instance folder
  std::string text;
  // A negative age dates the file after kT, as the blank report at -5s and the report from the
  // future need.
  system_clock::duration age;  // kT - age is its modification time
};

struct ChoiceCase {
  const char* name;
  std::vector<File> files;
  // When false, the chooser gets no run and measures the age of reports back from the clock.
  bool with_run;
  std::optional<ChosenLog> expected;
};

// Splits the time into whole seconds and a nanosecond rest, because one case hangs on a single
// nanosecond. For 30s + 1ns before kT that is 1759999969 seconds and 999999999 nanoseconds. The
// rest cannot be negative here, as the times used lie after the epoch. The first array entry is
// the access time, the second the modification time.
void set_mtime(const fs::path& path, system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const timespec times[2] = {
      {secs.count(), static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count())},
      {secs.count(), static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count())}};
  // ASSERT in a helper returns from the helper only, so the calling test carries on after a
  // failure here.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string numbered_lines_ending(int count, std::string_view end) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + std::string(end);
  return text;
}

// Lines of two-byte characters, so the backwards reads cut inside some.
std::string wide_lines(int first, int last, std::string_view end) {
  std::string text;
  for (int i = first; i <= last; ++i) {
    std::string line;
    // Sixty two-byte characters make 120 bytes a line, so 3000 lines come to more than 300,000
    // bytes.
    for (int k = 0; k < 60; ++k) line += "\xC3\xA9";
    text += line + " " + std::to_string(i) + std::string(i == last && end.empty() ? "" : end);
  }
  return text;
}

// Has no final line feed, which is the form in which the tail of a log is returned.
std::string joined_lines(int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i) text += (i == first ? "" : "\n") + ("line " + std::to_string(i));
  return text;
}

const std::string kReport = "---- Minecraft Crash Report ----\nDescription: Exception in server tick loop\n";

TEST(CrashLogChoiceTest, PicksTheLogOfTheLastRunByTimeAndFolder) {
  // With a run, a report may be up to 30 seconds older than the start: 30s passes and 30s + 1ns
  // does not. Without a run the limit is two hours, so 7200s passes and 3h fails, while a latest
  // log is taken even at 48h. A log is cut to its last 300 lines before it is tested for being
  // blank: "crash" followed by 300 empty lines has 301 lines, so the one with text falls outside
  // and the next log is used.
  const ChoiceCase cases[] = {
      {"no folders at all", {}, true, std::nullopt},
      {"report 10 minutes before the start is passed over",
       {{"server/crash-reports/a.txt", kReport, 10min}}, true, std::nullopt},
      {"report 20 seconds before the start is taken",
       {{"server/crash-reports/a.txt", kReport, 20s}}, true, ChosenLog{kReport, "a.txt"}},
      {"exactly 30 seconds before the start passes",
       {{"server/crash-reports/a.txt", kReport, 30s}}, true, ChosenLog{kReport, "a.txt"}},
      {"one nanosecond more does not",
       {{"server/crash-reports/a.txt", kReport, 30s + 1ns}}, true, std::nullopt},
      {"newest fitting report first, any extension",
       {{"server/crash-reports/old.txt", "old", 5s}, {"server/crash-reports/new.log", "new", 1s}}, true,
       ChosenLog{"new", "new.log"}},
      {"a newer blank report gives way to an older one",
       {{"server/crash-reports/blank.txt", " \n\t\n", -5s}, {"server/crash-reports/full.txt", kReport, 5s}}, true,
       ChosenLog{kReport, "full.txt"}},
      {"instance folder's reports before any latest log",
       {{"server/crash-reports/stale.txt", kReport, 1h},
        {"crash-reports/fresh.txt", "fresh", 1s},
        {"server/logs/latest.log", "log", 0s}},
       true, ChosenLog{"fresh", "fresh.txt"}},
      {"without a run: a three-hour-old report is passed over, the log taken whatever its age",
       {{"server/crash-reports/a.txt", kReport, 3h}, {"server/logs/latest.log", "old log\n", 48h}}, false,
       ChosenLog{"old log", "logs/latest.log"}},
      {"without a run: two hours old still counts, in either folder",
       {{"crash-reports/a.txt", kReport, 7200s}}, false, ChosenLog{kReport, "a.txt"}},
      {"without a run: a time in the future counts",
       {{"server/crash-reports/a.txt", kReport, -1h}}, false, ChosenLog{kReport, "a.txt"}},
      {"a latest log from before the run is skipped for the instance folder's",
       {{"server/logs/latest.log", "before", 1min}, {"logs/latest.log", "during", 0s}}, true,
       ChosenLog{"during", "logs/latest.log"}},
      {"a blank latest log is skipped",
       {{"server/logs/latest.log", "\n\n  \n", 0s}}, true, std::nullopt},
      {"a log whose last 300 lines are blank gives way to the next",
       {{"server/logs/latest.log", "crash\n" + std::string(300, '\n'), 0s},
        {"logs/latest.log", "other", 0s}},
       true, ChosenLog{"other", "logs/latest.log"}},
      {"the last 300 lines of the log, joined by line feeds",
       {{"server/logs/latest.log", numbered_lines_ending(1000, "\r\n"), 0s}}, true,
       ChosenLog{joined_lines(701, 1000), "logs/latest.log"}},
      {"a long log is read back across many reads",
       {{"server/logs/latest.log", wide_lines(1, 3000, "\n"), 0s}}, true,
       ChosenLog{wide_lines(2701, 3000, "\n").substr(0, wide_lines(2701, 3000, "\n").size() - 1), "logs/latest.log"}},
      {"a log without a final line feed keeps its last line",
       {{"server/logs/latest.log", numbered_lines_ending(3, "\n") + "tail", 0s}}, true,
       ChosenLog{"line 1\nline 2\nline 3\ntail", "logs/latest.log"}},
      {"bytes that are not UTF-8 are replaced, the report kept",
       {{"server/crash-reports/a.txt", "bad \xff byte", 0s}}, true, ChosenLog{"bad \xEF\xBF\xBD byte", "a.txt"}},
  };
  for (const auto& c : cases) {
    tests::TempDir root;
    const fs::path instance = root / "inst";
    // Created explicitly, because the first case writes no files and would otherwise have no
    // instance folder.
    fs::create_directories(instance);
    for (const auto& file : c.files) {
      const fs::path path = root.write("inst/" + file.rel, file.text);
      // Must follow the write, which sets the modification time itself.
      set_mtime(path, kT - file.age);
    }
    std::optional<instance::RunInfo> run;
    if (c.with_run) run = instance::RunInfo{kT, 1, false};
    auto chosen = choose_crash_log(instance, run, [] { return kT; });
    EXPECT_EQ(chosen, c.expected) << c.name;
  }
}

TEST(CrashLogChoiceTest, LinksLeadingOutOfTheInstanceAreNeverRead) {
  tests::TempDir root;
  root.write("outside/report.txt", kReport);
  root.write("outside/reports/r.txt", kReport);
  root.write("outside/latest.log", "secret log");
  root.write("inst/server/crash-reports/inside.txt", "inside");
  // One hour before kT fits the run that starts at kT - 2h and is too old for the one that starts
  // at kT; the two choices below depend on this.
  set_mtime(root / "inst/server/crash-reports/inside.txt", kT - 1h);
  fs::create_symlink(root / "outside/report.txt", root / "inst/server/crash-reports/escape.txt");
  fs::create_symlink(root / "outside/reports", root / "inst/crash-reports");
  fs::create_directories(root / "inst/server/logs");
  fs::create_symlink(root / "outside/latest.log", root / "inst/server/logs/latest.log");
  fs::create_directories(root / "inst/logs");
  // The target is relative to inst/logs, so it resolves to the report inside the instance.
  fs::create_symlink("../server/crash-reports/inside.txt", root / "inst/logs/latest.log");

  const auto listed = list_crash_report_files(root / "inst", "server/crash-reports");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "inside.txt");
  EXPECT_TRUE(list_crash_report_files(root / "inst", "crash-reports").empty());
  // A link that stays inside is followed.
  auto chosen = choose_crash_log(root / "inst", instance::RunInfo{kT - 2h, 1, false}, [] { return kT; });
  // The file is found as a report first, hence its own name and not "logs/latest.log".
  EXPECT_EQ(chosen, (ChosenLog{"inside", "inside.txt"}));
  // Now the file is too old as a report, and the link to it from logs/latest.log does not help,
  // because the age that counts is the target's and not that of the new link.
  chosen = choose_crash_log(root / "inst", instance::RunInfo{kT, 1, false}, [] { return kT; });
  EXPECT_EQ(chosen, std::nullopt);
}

TEST(CrashLogChoiceTest, ReportsPastTheLimitKeepTheirHeadAndTail) {
  tests::TempDir root;
  // Head and tail each fill exactly half the limit, with the four marker letters included, so the
  // 1000 bytes between them are precisely the excess.
  const std::string head = "HEAD" + std::string(kMaxReportBytes / 2 - 4, 'h');
  const std::string middle(1000, 'm');
  const std::string tail = std::string(kMaxReportBytes / 2 - 4, 't') + "TAIL";
  root.write("inst/server/crash-reports/big.txt", head + middle + tail);
  // The file keeps the time at which it was written, so the real clock is used here to keep it
  // within the age limit.
  auto chosen = choose_crash_log(root / "inst", std::nullopt, [] { return system_clock::now(); });
  ASSERT_TRUE(chosen);
  EXPECT_TRUE(chosen->text.starts_with(head + "\n[... 1000 bytes of the report skipped ...]\n"));
  EXPECT_TRUE(chosen->text.ends_with(tail));
  // Neither the head, the tail nor the inserted notice contains an "m", so finding one would mean
  // that part of the middle was kept.
  EXPECT_EQ(chosen->text.find('m'), std::string::npos);
}

// "b" is newest by one nanosecond. "a" and "c" have equal times and must stay in the order given,
// which calls for a stable sort.
TEST(CrashLogChoiceTest, EqualTimesKeepTheListingOrderWhenSorted) {
  std::vector<CrashReportFile> files{
      {"a", "a", kT}, {"b", "b", kT + 1ns}, {"c", "c", kT}, {"d", "d", kT - 1s}};
  sort_newest_first(files);
  std::vector<std::string> names;
  for (const auto& file : files) names.push_back(file.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c", "d"}));
}

}  // namespace
}  // namespace dravik::server::services::crash_analyzer
