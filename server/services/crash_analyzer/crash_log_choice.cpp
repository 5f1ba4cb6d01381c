/*
 * Picks the text that a crash analysis should read. Crash reports come first, newest to oldest
 * within a folder, and the first one that fits the run and can be read and is not blank wins; the
 * tail of latest.log is the fallback. Files are opened beneath the instance folder, and a
 * candidate that fails is passed over without an error. Reads are bounded, and bytes are turned
 * into valid UTF-8 after the pieces have been put together.
 */
#include "server/services/crash_analyzer/crash_log_choice.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/fs/confined_path.hpp"
#include "core/text/lines.hpp"
#include "core/text/utf8.hpp"
#include "core/text/whitespace.hpp"

namespace dravik::server::services::crash_analyzer {

namespace {

namespace fs = std::filesystem;
using core::fs::OwnedFd;
using std::chrono::system_clock;

// The server runs in `server`; older layouts ran it in the instance folder.
const std::array<fs::path, 2> kServerFolders{fs::path("server"), fs::path()};
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::string_view kSkippedMark = "\n[... {} bytes of the report skipped ...]\n";

// Seconds and nanoseconds are added first and then cut to the clock's own tick, so the fraction of
// a second still counts when times are compared.
system_clock::time_point modified_at(const struct stat& info) {
  const auto since_epoch = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(since_epoch));
}

// Up to `length` bytes at `offset`; fewer at the end of the file or on an error.
std::string read_at(int fd, std::uint64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    // pread takes its own offset and leaves the descriptor's position alone, so the pieces of a
    // file can be read in any order.
    const ssize_t n = ::pread(fd, bytes.data() + got, length - got, static_cast<off_t>(offset + got));
    // A read interrupted by a signal is tried again; otherwise it would look like the end of the
    // file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

std::optional<std::uint64_t> regular_size(int fd) {
  struct stat info{};
  // Folders, pipes and devices are turned down, as their size says nothing about what can be read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

// The whole report, or its first and last halves of kMaxReportBytes.
std::optional<std::string> read_report(int fd) {
  const auto size = regular_size(fd);
  if (!size) return std::nullopt;
  // Asks for the full limit instead of the size, so text added since the size was taken is still
  // read, up to the limit.
  if (*size <= kMaxReportBytes) return read_at(fd, 0, kMaxReportBytes);
  const std::size_t half = kMaxReportBytes / 2;
  std::string text = read_at(fd, 0, half);
  // Were the limit 10 bytes and the file 25, half would be 5, 15 bytes would be skipped and the
  // second half would start at 20.
  const std::uint64_t skipped = *size - 2 * half;
  std::string mark(kSkippedMark);
  mark.replace(mark.find("{}"), 2, std::to_string(skipped));
  text += mark;
  text += read_at(fd, *size - half, half);
  return text;
}

// The end of the file holding its last `lines` lines (more may come along),
// read backwards so a long log costs no more than its tail.
std::optional<std::string> read_tail(int fd, std::size_t lines) {
  const auto size = regular_size(fd);
  if (!size) return std::nullopt;
  std::string tail;
  std::uint64_t start = *size;
  // Reading goes on until lines + 1 line feeds are found. For two lines of a file holding a, b and
  // c, each with a line feed, three are needed: the first closes a, so b is known to be whole.
  std::size_t breaks = 0;
  // A final line feed ends the last line and starts no new one.
  while (start > 0 && tail.size() < kMaxTailBytes && breaks <= lines) {
    // The size limit is tested before each chunk, so the tail can pass it by less than one chunk.
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(start, kReadChunk));
    start -= length;
    std::string chunk = read_at(fd, start, length);
    // A short read means an error or a file that shrank; going on would leave a gap in the text.
    if (chunk.size() != length) return std::nullopt;
    breaks += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    // Chunks arrive last to first, so each goes in front. A character split between two chunks is
    // whole again here.
    tail.insert(0, chunk);
  }
  return tail;
}

bool blank(std::string_view text) { return core::text::trim(text).empty(); }

std::string last_lines_joined(std::string_view text, std::size_t count) {
  const auto lines = core::text::split_lines(text);
  const std::size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i != first) joined.push_back('\n');
    joined.append(lines[i]);
  }
  return joined;
}

// With a known run the file must not be older than its start, less the tolerance. Without one its
// age against the clock decides.
bool fits_run(system_clock::time_point modified, const std::optional<instance::RunInfo>& run, const WallClock& now) {
  if (run) return modified >= run->started_at - kStartTolerance;
  return now() - modified <= kMaxReportAge;
}

std::optional<ChosenLog> take_report(const fs::path& instance_dir, const CrashReportFile& file) {
  auto opened = core::fs::open_beneath_for_reading(instance_dir, file.rel);
  if (!opened) return std::nullopt;
  auto bytes = read_report(opened->get());
  if (!bytes) return std::nullopt;
  std::string text = core::text::from_utf8_lossy(*bytes);
  // A blank report gives none, so choose_crash_log moves on to the next older one.
  if (blank(text)) return std::nullopt;
  return ChosenLog{std::move(text), file.name};
}

std::optional<ChosenLog> take_latest_log(const fs::path& instance_dir, const fs::path& rel,
                                         const std::optional<instance::RunInfo>& run) {
  auto opened = core::fs::open_beneath_for_reading(instance_dir, rel);
  if (!opened) return std::nullopt;
  struct stat info{};
  const bool timed = ::fstat(opened->get(), &info) == 0;
  // A log from before the run belongs to an earlier one. With no run known, a log of any age is
  // taken.
  if (run && timed && modified_at(info) < run->started_at - kStartTolerance) return std::nullopt;
  auto bytes = read_tail(opened->get(), kLatestLogTailLines);
  if (!bytes) return std::nullopt;
  // Only the tail is read, so only the tail can be found blank.
  std::string tail = last_lines_joined(core::text::from_utf8_lossy(*bytes), kLatestLogTailLines);
  if (blank(tail)) return std::nullopt;
  return ChosenLog{std::move(tail), std::string(kLatestLogLabel)};
}

}  // namespace

std::vector<CrashReportFile> list_crash_report_files(const fs::path& instance_dir, const fs::path& rel_folder) {
  std::vector<CrashReportFile> files;
  auto folder = core::fs::open_directory_beneath(instance_dir, rel_folder);
  if (!folder) return files;
  // The listing gets its own descriptor; `folder` stays for the entry times.
  const int listing_fd = ::dup(folder->get());
  if (listing_fd < 0) return files;
  // On success the stream owns the duplicate, and closedir closes it; on failure it still has to
  // be closed by hand.
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return files;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path rel = rel_folder / fs::path(std::string(name));
    // Regular file through links that stay beneath the instance folder.
    auto target = core::fs::stat_beneath(instance_dir, rel);
    if (!target || !S_ISREG(target->st_mode)) continue;
    // The time of the entry itself, a link not followed.
    struct stat own{};
    // An entry that vanished since it was listed is skipped.
    if (::fstatat(folder->get(), entry->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The path keeps the raw bytes so the file can be opened again, while the name shown is made
    // valid UTF-8.
    files.push_back(CrashReportFile{rel, core::text::from_utf8_lossy(name), modified_at(own)});
  }
  ::closedir(listing);
  return files;
}

void sort_newest_first(std::vector<CrashReportFile>& files) {
  // Reports with equal times stay in listing order.
  std::stable_sort(files.begin(), files.end(),
                   [](const CrashReportFile& a, const CrashReportFile& b) { return a.modified > b.modified; });
}

std::optional<ChosenLog> choose_crash_log(const fs::path& instance_dir, const std::optional<instance::RunInfo>& run,
                                          const WallClock& now) {
  // The folders are not merged: a fitting report under "server" wins over a newer one in the
  // instance folder.
  for (const auto& server : kServerFolders) {
    auto files = list_crash_report_files(instance_dir, server / "crash-reports");
    sort_newest_first(files);
    for (const auto& file : files) {
      if (!fits_run(file.modified, run, now)) continue;
      if (auto chosen = take_report(instance_dir, file)) return chosen;
    }
  }
  // Reached when neither folder has a usable report.
  for (const auto& server : kServerFolders) {
    if (auto chosen = take_latest_log(instance_dir, server / "logs" / "latest.log", run)) return chosen;
  }
  return std::nullopt;
}

}  // namespace dravik::server::services::crash_analyzer
