#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/instance/run_info.hpp"

namespace dravik::server::services::crash_analyzer {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// A file this old before its run started may still be its crash report
// (the report can be written while the run is being set up).
inline constexpr std::chrono::seconds kStartTolerance{30};
// Without a known run, older reports belong to some run long gone.
inline constexpr std::chrono::seconds kMaxReportAge{7200};
inline constexpr std::size_t kLatestLogTailLines = 300;
// A report past this is read as its head and its tail, each half of it:
// the cause sits near the top, the mod list and the loader's verdict last.
inline constexpr std::size_t kMaxReportBytes = std::size_t{4} << 20;
// The tail of latest.log is read back to this many bytes at most, whatever
// its lines hold.
inline constexpr std::size_t kMaxTailBytes = std::size_t{4} << 20;
inline constexpr std::string_view kLatestLogLabel = "logs/latest.log";

// The log that belongs to the last run, as text, and where it came from.
struct ChosenLog {
  std::string text;
  std::string source;
  friend bool operator==(const ChosenLog&, const ChosenLog&) = default;
};

// One regular file of a crash-reports folder.
struct CrashReportFile {
  std::filesystem::path rel;  // beneath the instance folder
  std::string name;           // the file name, decoded lossily
  std::chrono::system_clock::time_point modified;
};

// The regular files of `rel_folder` beneath `instance_dir`, in listing
// order; links are followed only while they stay beneath it. Entries whose
// kind or time cannot be read are left out; an unreadable folder has none.
std::vector<CrashReportFile> list_crash_report_files(const std::filesystem::path& instance_dir,
                                                     const std::filesystem::path& rel_folder);
// Newest first; equal times keep their order.
void sort_newest_first(std::vector<CrashReportFile>& files);

// The newest fitting crash report of the two server folders (`server`,
// then the instance folder itself), else the tail of the first fitting
// latest.log; none when neither exists. With a run, a file may be at most
// kStartTolerance older than its start; without one, a report may be at
// most kMaxReportAge old (read from `now` as each file is tested).
std::optional<ChosenLog> choose_crash_log(const std::filesystem::path& instance_dir,
                                          const std::optional<instance::RunInfo>& run, const WallClock& now);

}  // namespace dravik::server::services::crash_analyzer
