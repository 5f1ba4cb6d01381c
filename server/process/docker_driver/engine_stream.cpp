/*
 * Decodes a container's log incrementally, accepting input cut at arbitrary points.
 * LogStreamDecoder chains the stages: ChunkedDecoder strips the transfer coding when there is one,
 * FrameDecoder strips the frame headers of the multiplexed form, and OutputLines receives the
 * payload. Each stage passes data on through a sink and keeps only its unfinished part between
 * calls. Pieces must be fed in order by one caller at a time, with finish() called once the
 * connection ends. leading_log_stamp uses a FrameDecoder of its own on an answer already read
 * whole.
 */
#include "server/process/docker_driver/engine_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/time/rfc3339.hpp"

namespace dravik::server::process::docker {
namespace {

constexpr std::size_t kFrameHeaderBytes = 8;
// "2006-01-02T15:04:05.999999999+07:00" and some room: a stamp is no longer.
constexpr std::size_t kMaxStampBytes = 64;

// -1 marks a character that is not a hex digit, which ends the number in take_size_line.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes bytes up to and including "\n" into `line`; true once the line is
// whole (its "\n" dropped, a "\r" before it kept for the caller).
bool take_line(std::string_view& bytes, std::string& line) {
  const auto newline = bytes.find('\n');
  if (newline == std::string_view::npos) {
    line.append(bytes);
    bytes = {};
    return false;
  }
  line.append(bytes.substr(0, newline));
  bytes.remove_prefix(newline + 1);
  return true;
}

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

// The failed state is final: the next non-empty feed gets a general error in place of this text.
std::expected<void, std::string> ChunkedDecoder::fail(std::string why) {
  state_ = State::failed;
  line_.clear();
  return std::unexpected(std::move(why));
}

// Reads hex digits, then allows blanks and an extension after ";", which is ignored: "1a;x=y" is a
// chunk of 26 bytes. A line without a leading digit is refused.
std::expected<void, std::string> ChunkedDecoder::take_size_line() {
  const std::string_view line = without_cr(line_);
  std::uint64_t size = 0;
  std::size_t at = 0;
  for (; at < line.size(); ++at) {
    const int digit = hex_value(line[at]);
    if (digit < 0) break;
    // Checked before the shift, which would otherwise push the top four bits out and give a wrong,
    // smaller size. Leading zeros never trip it.
    if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) return fail("chunk size too large");
    size = (size << 4) | static_cast<std::uint64_t>(digit);
  }
  if (at == 0) return fail("invalid chunk size line");
  const std::string_view rest = line.substr(at);
  const auto ext = rest.find_first_not_of(" \t");
  if (ext != std::string_view::npos && rest[ext] != ';') return fail("invalid chunk size line");
  line_.clear();
  remaining_ = size;
  // A size of 0 marks the last chunk. State::data is therefore entered only with bytes left to
  // take, so each pass through it makes progress.
  state_ = size == 0 ? State::trailer : State::data;
  return {};
}

// Each pass consumes bytes in the current state. "5\r\nhello\r\n0\r\n\r\n" runs through size_line,
// data (5 bytes to `out`), data_end, size_line, trailer and done. The break statements leave only
// the switch; when a line is incomplete, take_line has emptied `bytes` and the loop ends.
std::expected<void, std::string> ChunkedDecoder::feed(std::string_view bytes, const ByteSink& out) {
  while (!bytes.empty()) {
    switch (state_) {
      case State::failed:
        return std::unexpected(std::string("invalid chunked body"));
      case State::done:
        return {};
      case State::size_line: {
        const bool whole = take_line(bytes, line_);
        // Tested before `whole`, so a line that never ends is refused as well instead of growing
        // without limit.
        if (line_.size() > kMaxSizeLineBytes) return fail("chunk size line too long");
        if (!whole) break;
        if (auto taken = take_size_line(); !taken) return taken;
        break;
      }
      case State::data: {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
        out(bytes.substr(0, take));
        bytes.remove_prefix(take);
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::data_end;
        break;
      }
      case State::data_end: {
        const bool whole = take_line(bytes, line_);
        // Before the "\n" nothing but a single "\r" may stand here, and anything else fails at
        // once without waiting for a line end. A bare "\n" is accepted.
        if (!without_cr(line_).empty() || line_.size() > 1) return fail("chunk data not followed by CRLF");
        if (!whole) break;
        line_.clear();
        state_ = State::size_line;
        break;
      }
      case State::trailer: {
        const std::size_t before = line_.size();
        const bool whole = take_line(bytes, line_);
        // Adds only what this call contributed, plus the dropped "\n", so the cap covers all
        // trailer lines together however they are split.
        trailer_bytes_ += line_.size() - before + (whole ? 1 : 0);
        if (trailer_bytes_ > kMaxTrailerBytes) return fail("chunk trailers too long");
        if (!whole) break;
        // An empty line closes the trailers, also when there were none.
        const bool end = without_cr(line_).empty();
        line_.clear();
        if (end) state_ = State::done;
        break;
      }
    }
  }
  return {};
}

std::expected<void, std::string> FrameDecoder::feed(std::string_view bytes, const ByteSink& out) {
  if (failed_) return std::unexpected(std::string("invalid log frame"));
  if (format_ == LogFormat::raw) {
    if (!bytes.empty()) out(bytes);
    return {};
  }
  while (!bytes.empty()) {
    // An open payload comes before the next header. A frame of length 0 leaves remaining_ at 0, so
    // the following bytes are read as a new header.
    if (remaining_ > 0) {
      const auto take = std::min<std::size_t>(remaining_, bytes.size());
      out(bytes.substr(0, take));
      bytes.remove_prefix(take);
      remaining_ -= static_cast<std::uint32_t>(take);
      continue;
    }
    // A header can be split between calls; header_ collects it until all 8 bytes are there.
    const auto take = std::min(kFrameHeaderBytes - header_.size(), bytes.size());
    header_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (header_.size() < kFrameHeaderBytes) break;
    // char may be signed, so without the cast a length byte of 0x80 or more would be widened as a
    // negative number.
    const auto byte = [this](std::size_t at) { return static_cast<std::uint8_t>(header_[at]); };
    if (byte(0) > kLastStreamByte) {
      failed_ = true;
      return std::unexpected(fmt::format("unrecognized stream {} in a log frame header", byte(0)));
    }
    // Big-endian: the last four bytes 00 00 01 02 announce a payload of 258 bytes.
    remaining_ = (std::uint32_t{byte(4)} << 24) | (std::uint32_t{byte(5)} << 16) | (std::uint32_t{byte(6)} << 8) |
                 std::uint32_t{byte(7)};
    header_.clear();
  }
  return {};
}

std::optional<std::string> leading_log_stamp(std::string_view body, LogFormat format) {
  FrameDecoder frames(format);
  std::string head;
  const ByteSink keep = [&](std::string_view payload) {
    // Keeps one byte more than the longest stamp, so that the space after a stamp of exactly 64
    // bytes is still found. `head` never exceeds that size, so the subtraction cannot wrap.
    head.append(payload.substr(0, std::min(payload.size(), kMaxStampBytes + 1 - head.size())));
  };
  // Only the start matters: a frame cut short further on changes nothing.
  for (std::size_t at = 0; at < body.size() && head.size() <= kMaxStampBytes; at += kMaxStampBytes) {
    if (!frames.feed(body.substr(at, kMaxStampBytes), keep)) return std::nullopt;
  }
  const auto space = head.find(' ');
  if (space == std::string::npos) return std::nullopt;
  head.resize(space);
  if (!core::time::parse_rfc3339(head)) return std::nullopt;
  return head;
}

LogStreamDecoder::LogStreamDecoder(LogFormat format, bool chunked, OutputLines::Sink line)
    : chunked_(chunked), frames_(format), lines_(std::move(line)) {}

// A sink cannot return an error, so to_frames stores the frame decoder's in `framed` and ignores
// the rest of the data from this call. That error is reported ahead of one from the chunk decoder.
std::expected<void, std::string> LogStreamDecoder::feed(std::string_view bytes) {
  std::expected<void, std::string> framed;
  const ByteSink to_lines = [this](std::string_view payload) { lines_.feed(payload); };
  const ByteSink to_frames = [&](std::string_view data) {
    if (framed) framed = frames_.feed(data, to_lines);
  };
  if (!chunked_) {
    to_frames(bytes);
    return framed;
  }
  auto chunked = chunks_.feed(bytes, to_frames);
  if (!framed) return framed;
  return chunked;
}

std::expected<void, std::string> LogStreamDecoder::finish() {
  // Runs before the checks so that an unfinished last line is delivered even when an error is
  // returned. In raw form no frame is ever open, so only the chunk check can fail there.
  lines_.finish();
  if (chunked_ && !chunks_.done()) return std::unexpected(std::string("the log stream ended inside a chunk"));
  if (!frames_.at_boundary()) return std::unexpected(std::string("the log stream ended inside a frame"));
  return {};
}

}  // namespace dravik::server::process::docker
