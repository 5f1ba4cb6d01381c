/*
 * Turns raw bytes from a descriptor into text lines for a sink. pump_output_lines waits, reads and
 * hands each chunk to OutputLines::feed, which keeps an unfinished line in partial_ from one call
 * to the next. Once the read loop ends, finish delivers what is left. Nothing here locks, so one
 * OutputLines must not be fed from two threads at once.
 */
#include "server/process/output_lines.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/text/utf8.hpp"

namespace dravik::server::process {
namespace {

constexpr std::size_t kReadBufferBytes = 8192;
// How often a reader that waits for output looks whether it should drain.
constexpr std::chrono::milliseconds kPumpLook{200};

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where to cut `text` when `next` follows it: before the lead byte of a
// sequence that goes on in `next`, or at the end.
std::size_t safe_cut(std::string_view text, char next) {
  if (!is_continuation(next)) return text.size();
  // A UTF-8 character has at most four bytes, so its lead is at most three back. Stopping before
  // index 0 keeps the cut above zero, so the piece cut off is never empty.
  for (std::size_t back = 1; back <= 3 && back < text.size(); ++back) {
    const std::size_t at = text.size() - back;
    if (!is_continuation(text[at])) return at;
  }
  return text.size();
}

}  // namespace

// A limit of 0 becomes 1, since with no room feed could loop without consuming a byte.
OutputLines::OutputLines(Sink sink, std::size_t max_line_bytes)
    : sink_(std::move(sink)), max_line_bytes_(max_line_bytes == 0 ? 1 : max_line_bytes) {}

void OutputLines::emit(std::string_view raw) {
  if (core::text::is_valid_utf8(raw)) {
    sink_(std::string(raw));
  } else {
    sink_(core::text::from_utf8_lossy(raw));
  }
}

void OutputLines::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    // Cannot wrap, as partial_ never outgrows the limit. With a limit of 4, "abcdef\n" gives
    // "abcd" and then "ef".
    const std::size_t room = max_line_bytes_ - partial_.size();
    if (newline != std::string_view::npos && newline <= room) {
      partial_.append(bytes.substr(0, newline));
      bytes.remove_prefix(newline + 1);
      if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
      emit(partial_);
      partial_.clear();
      continue;
    }
    if (bytes.size() <= room) {
      partial_.append(bytes);
      return;
    }
    // Full: deliver what is held, cut where no character is split.
    partial_.append(bytes.substr(0, room));
    bytes.remove_prefix(room);
    const std::size_t at = bytes.empty() ? partial_.size() : safe_cut(partial_, bytes.front());
    std::string rest = partial_.substr(at);
    partial_.resize(at);
    emit(partial_);
    partial_ = std::move(rest);
  }
}

void OutputLines::finish() {
  if (!partial_.empty()) emit(partial_);
  partial_.clear();
}

void pump_output_lines(int fd, const OutputLines::Sink& sink, const std::function<bool()>& drain_only,
                       std::chrono::milliseconds drain_wait) {
  OutputLines lines(sink);
  std::array<char, kReadBufferBytes> buffer;
  for (;;) {
    const bool draining = drain_only();
    pollfd watch{fd, POLLIN, 0};
    const auto wait = draining ? drain_wait : kPumpLook;
    const int ready = ::poll(&watch, 1, static_cast<int>(wait.count()));
    // A signal is no answer: ask drain_only again and wait anew.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) {
      if (draining) break;
      continue;
    }
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    // Zero is the end of the stream; a read error ends the loop the same way, and finish still
    // runs.
    if (got <= 0) break;
    lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  lines.finish();
}

}  // namespace dravik::server::process
