#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace dravik::server::process {

// Cuts a server's output stream into console lines: a line ends at "\n"
// (one "\r" before it goes too); a line that reaches kMaxLineBytes without
// one is cut there (at a character boundary), so output without newlines
// cannot grow memory without bound. Bytes that are not UTF-8 are decoded
// lossily, so one bad byte does not end the capture.
class OutputLines {
 public:
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;
  using Sink = std::function<void(std::string line)>;

  explicit OutputLines(Sink sink, std::size_t max_line_bytes = kMaxLineBytes);

  void feed(std::string_view bytes);
  // The end of the stream: a last line without "\n" is still delivered.
  void finish();

 private:
  void emit(std::string_view raw);

  Sink sink_;
  std::size_t max_line_bytes_;
  std::string partial_;
};

// Reads `fd` to its end through an 8192-byte buffer, handing every line to
// `sink`. Once `drain_only()` answers true, reading goes on only while data
// arrives within `drain_wait`, so a pipe kept open by a stray descendant
// cannot hold the reader forever. Closes nothing; the caller owns `fd`.
void pump_output_lines(int fd, const OutputLines::Sink& sink, const std::function<bool()>& drain_only,
                       std::chrono::milliseconds drain_wait);

}  // namespace dravik::server::process
