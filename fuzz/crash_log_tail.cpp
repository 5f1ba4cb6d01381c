// The crash analysis reads the latest log backwards and keeps its last lines;
// read forwards and split whole, the same bytes must give the same text. A
// crash report is taken whole. Both decode bytes that are not UTF-8 lossily.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/text/lines.hpp"
#include "core/text/utf8.hpp"
#include "core/text/whitespace.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/scratch_folder.hpp"
#include "server/services/crash_analyzer/crash_log_choice.hpp"

namespace {

namespace fs = std::filesystem;
namespace analyzer = dravik::server::services::crash_analyzer;

// The folder is made on the first call and shared by later inputs, so a file left in it is still
// there for the next one.
const fs::path& instance_dir() {
  static const dravik::fuzz::ScratchFolder dir("dravik-fuzz-crash-log-");
  return dir.path();
}

// Truncation drops the previous input's bytes, and the stream closes on return, before the reader
// opens the file. The parent folder must already exist.
void write(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The plain model for the backward reader: decode everything, split, then join the last lines with
// no line feed after the final one.
std::string expected_tail(std::string_view bytes) {
  const std::string text = dravik::core::text::from_utf8_lossy(bytes);
  const auto lines = dravik::core::text::split_lines(text);
  // The comparison guards an unsigned subtraction that would wrap for a short log. With a limit of
  // 3, five lines start at index 2 and two lines at 0.
  const std::size_t first = lines.size() > analyzer::kLatestLogTailLines ? lines.size() - analyzer::kLatestLogTailLines : 0;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i != first) joined.push_back('\n');
    joined.append(lines[i]);
  }
  return joined;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using dravik::fuzz::check;
  const std::string_view bytes = dravik::fuzz::as_text(data, size);
  const fs::path& dir = instance_dir();
  const auto now = [] { return std::chrono::system_clock::now(); };
  // This judges the whole input, for the report. The log is judged by its tail, which can be blank
  // when text is followed by enough blank lines.
  const bool blank = dravik::core::text::trim(dravik::core::text::from_utf8_lossy(bytes)).empty();
  const std::string tail = expected_tail(bytes);

  fs::create_directories(dir / "server" / "logs");
  write(dir / "server" / "logs" / "latest.log", bytes);
  // No crash report may exist at this point, since one with text would be chosen ahead of the log.
  auto chosen = analyzer::choose_crash_log(dir, std::nullopt, now);
  if (dravik::core::text::trim(tail).empty()) {
    check(!chosen, "a blank log is passed over");
  } else {
    check(chosen && chosen->source == analyzer::kLatestLogLabel, "the log is taken");
    check(chosen->text == tail, "the tail read backwards equals the whole log's last lines");
    check(dravik::core::text::is_valid_utf8(chosen->text), "the text is UTF-8");
  }

  fs::create_directories(dir / "server" / "crash-reports");
  write(dir / "server" / "crash-reports" / "crash.txt", bytes);
  // Both files now hold the same bytes, so the source label is what tells which one was picked.
  chosen = analyzer::choose_crash_log(dir, std::nullopt, now);
  // Removed on every pass so that the next input's first choice finds only the log.
  fs::remove(dir / "server" / "crash-reports" / "crash.txt");
  if (!blank) {
    check(chosen && chosen->source == "crash.txt", "the report is taken first");
    check(chosen->text == dravik::core::text::from_utf8_lossy(bytes), "the report is read whole");
  }
  return 0;
}
