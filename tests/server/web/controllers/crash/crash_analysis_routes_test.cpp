/*
 * Asks the crash-analysis route about instances whose logs, reports and last stop are laid out by
 * hand, and once about a fake server that really crashes. The expected replies are built with the
 * analyzer's own sanitizer, matcher and JSON writer. The tests therefore pin down which text is
 * chosen, under which source name, and when a stop counts as clean, not the wording of a
 * diagnosis. File times matter throughout, because a report is weighed against the start of the
 * last run or, without one, against the present.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/json/writer.hpp"
#include "core/text/lines.hpp"
#include "server/services/crash_analyzer/crash_analysis_json.hpp"
#include "server/services/crash_analyzer/crash_signatures.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/web/instance_app_fixture.hpp"

namespace dravik::tests {
namespace {

namespace fs = std::filesystem;
namespace analyzer = server::services::crash_analyzer;
using namespace std::chrono_literals;
using std::chrono::system_clock;

// Ends its lines with CR LF, unlike the heap log, so a reply that carried the raw line ends would
// not match.
constexpr std::string_view kHealthyLog =
    "[12:00:00] [Server thread/INFO]: Starting minecraft server version 1.20.4\r\n"
    "[12:00:01] [Server thread/WARN]: Can't keep up! Is the server overloaded?\r\n"
    "[12:00:02] [Server thread/INFO]: Stopping server\r\n";
constexpr std::string_view kHeapLog =
    "[12:00:00] [Server thread/INFO]: Starting minecraft server version 1.20.4\n"
    "[12:00:05] [Server thread/ERROR]: java.lang.OutOfMemoryError: Java heap space\n"
    "[12:00:06] [Server thread/INFO]: Stopping server\n";
constexpr std::string_view kReport =
    "---- Minecraft Crash Report ----\n\nDescription: Exception in server tick loop\n\n"
    "java.lang.RuntimeException: boom\n";

// The summary goes into the JSON as it is, so it must not contain quotes, backslashes or control
// characters.
std::string no_crash_reply(std::string_view summary) {
  return R"({"isCrash":false,"category":"unknown","title":"No Crashes Detected","plainEnglishSummary":")" +
         std::string(summary) +
         R"(","technicalDetails":"","relevantLogLines":[],"primaryAction":null,"secondaryActions":[],"sanitizedLog":""})";
}

// What the endpoint must answer for this log: the matcher's diagnosis of
// its redacted text, carrying that text; a clean stop when nothing matched.
std::string diagnosis_reply(std::string_view text, std::string_view source, bool clean_stop = false) {
  const std::string sanitized = analyzer::sanitize_log(text);
  // The matcher gets the redacted text, not the original, in the same order as the route; a
  // signature that redaction changed would otherwise give a different diagnosis.
  auto analysis = analyzer::analyze_crash_log(sanitized, source);
  // A clean stop only replaces an unknown result. A log with a recognised signature, such as the
  // heap error, keeps its diagnosis even after exit code 0.
  if (clean_stop && analysis.category == analyzer::CrashCategory::unknown) {
    return no_crash_reply("Server stopped cleanly.");
  }
  analysis.sanitized_log = sanitized;
  return core::json::to_compact(analyzer::crash_analysis_to_json(analysis));
}

// The latest log as the analysis reads it: its lines joined by line feeds.
std::string as_tail(std::string_view log) {
  std::string text;
  const auto lines = core::text::split_lines(log);
  // The line feed goes in front of each line but the first, so the joined text does not end with
  // one.
  for (std::size_t i = 0; i < lines.size(); ++i) text.append(i == 0 ? "" : "\n").append(lines[i]);
  return text;
}

void set_mtime(const fs::path& path, system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // What is left after the whole seconds. timespec needs it between 0 and 999999999, which holds
  // for times after 1970.
  const long nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  // The first entry is the access time and the second the modification time; both get the same
  // value.
  const timespec times[2] = {{secs.count(), nanos}, {secs.count(), nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class CrashAnalysisRoutesTest : public InstanceAppFixture {
 protected:
  void SetUp() override { start_signed_in(); }

  Reply analysis(const std::string& id) { return call("GET", "/api/instances/" + id + "/crash-analysis"); }
  fs::path instance_dir(const std::string& id) const { return dir_ / "data/instances" / id; }
};

TEST_F(CrashAnalysisRoutesTest, UnknownInstancesAreRefused) {
  const auto unknown = analysis("0000beef");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.text, "Instance not found: 0000beef");
  // %2F is an encoded slash, so the id decodes to "../x"; it must be refused like any unknown id
  // instead of leading out of the instances directory.
  EXPECT_EQ(analysis("..%2Fx").status, 404);
}

TEST_F(CrashAnalysisRoutesTest, ReportFromFixtureFolders) {
  struct File {
    std::string rel;
    std::string_view text;
    system_clock::duration age;  // before the last run's start (or now)
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    std::optional<server::instance::LastStop> stop;  // started "now" when set
    std::string expected;
  };
  // Leaves the start time empty; the loop fills it in, so that it matches the moment the row's
  // file ages are counted from.
  const auto requested = [](std::int32_t code) { return server::instance::LastStop{std::nullopt, code, true, false}; };
  // The report rows show the time window. With a run, a report from 10 seconds before its start is
  // still taken, while one from an hour before is passed over. Without a run, a three-hour-old
  // report is too old, yet the log is used at 30 hours, so age does not rule out a log.
  const Case cases[] = {
      {"no logs anywhere", {}, std::nullopt,
       no_crash_reply("The server appears healthy and no crash logs were found.")},
      {"no logs after a clean requested stop", {}, requested(0), no_crash_reply("Server stopped cleanly.")},
      {"a healthy log after a clean requested stop", {{"server/logs/latest.log", kHealthyLog, 0s}}, requested(0),
       no_crash_reply("Server stopped cleanly.")},
      {"a healthy log after exit 1 is diagnosed, not called clean",
       {{"server/logs/latest.log", kHealthyLog, 0s}}, requested(1),
       diagnosis_reply(as_tail(kHealthyLog), "logs/latest.log")},
      {"a crash signature beats the clean stop", {{"server/logs/latest.log", kHeapLog, 0s}}, requested(0),
       diagnosis_reply(as_tail(kHeapLog), "logs/latest.log", true)},
      {"a fitting report in the instance folder before the log",
       {{"server/crash-reports/old.txt", "old", 1h},
        {"crash-reports/crash-1.txt", kReport, 10s},
        {"server/logs/latest.log", kHealthyLog, 0s}},
       requested(1), diagnosis_reply(kReport, "crash-1.txt")},
      {"without a run a report three hours old gives way to the log",
       {{"server/crash-reports/a.txt", kReport, 3h}, {"logs/latest.log", kHeapLog, 30h}}, std::nullopt,
       diagnosis_reply(as_tail(kHeapLog), "logs/latest.log")},
  };
  for (const auto& c : cases) {
    // A new instance for each row keeps the files and the recorded stop of one case out of the
    // next.
    const std::string id = create_instance("Crash");
    const auto now = system_clock::now();
    if (c.stop) {
      auto stop = *c.stop;
      stop.started_at = now;
      // Records the stop without any process having run, which lets a row choose the exit code
      // freely.
      state_.instances->end_stopping(id, stop);
    }
    for (const auto& file : c.files) {
      const fs::path path = instance_dir(id) / file.rel;
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << file.text;
      // Has to follow the write, which would set the time to the present; the temporary stream is
      // already closed by then.
      set_mtime(path, now - file.age);
    }
    const auto reply = analysis(id);
    EXPECT_EQ(reply.status, 200) << c.name;
    EXPECT_EQ(reply.text, c.expected) << c.name;
  }
}

TEST_F(CrashAnalysisRoutesTest, TheFakeServersCrashReportIsAnalysedOnceItStopped) {
  const std::string id = create_instance("Crashing");
  fake_server::Modes modes;
  // Long enough for the running state to be seen below before the crash comes.
  modes.crash_after_ms = 1500;
  place_server(id, modes);
  ASSERT_EQ(call("POST", "/api/instances/" + id + "/eula", nlohmann::json{{"accepted", true}}).status, 200);
  // An old report of another run is there too.
  const fs::path old_report = server_dir(id) / "crash-reports/crash-old.txt";
  fs::create_directories(old_report.parent_path());
  std::ofstream(old_report) << kReport;
  // An hour before the coming run, so this report must lose to the one that run writes.
  set_mtime(old_report, system_clock::now() - 1h);

  ASSERT_EQ(call("POST", "/api/instances/" + id + "/start").status, 200);
  wait_for_view(id, [](const nlohmann::json& v) { return v.value("running", false); });
  const auto running = analysis(id);
  // The server may crash between the view and the request, so a different reply is accepted if the
  // instance is no longer running by now.
  EXPECT_TRUE(running.text == no_crash_reply("Server is currently running.") ||
              !state_.instances->is_instance_running(id))
      << running.text;

  const auto stopped = wait_for_view(id, [](const nlohmann::json& v) { return !v.value("running", true); });
  EXPECT_EQ(stopped["crashed"], true) << "the card tells a crash from a stop";
  std::optional<fs::path> report;
  for (const auto& entry : fs::directory_iterator(server_dir(id) / "crash-reports")) {
    // The new report's name is not known beforehand, so it is found as the file that is not the
    // old one.
    if (entry.path() != old_report) report = entry.path();
  }
  ASSERT_TRUE(report);
  const auto reply = analysis(id);
  EXPECT_EQ(reply.status, 200);
  // A report is named by its bare file name, whereas the log's source includes its folder.
  EXPECT_EQ(reply.text, diagnosis_reply(read_file(*report), report->filename().string()));
}

}  // namespace
}  // namespace dravik::tests
