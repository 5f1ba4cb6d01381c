#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/process/output_lines.hpp"

namespace dravik::server::process::docker {

using ByteSink = std::function<void(std::string_view bytes)>;

// The HTTP/1.1 chunked transfer coding, decoded as the bytes arrive. Only
// the chunk data reaches `out`, in pieces as they come, so a huge announced
// chunk costs no memory; size lines and trailers are capped.
class ChunkedDecoder {
 public:
  static constexpr std::size_t kMaxSizeLineBytes = 4096;
  static constexpr std::size_t kMaxTrailerBytes = 64 * 1024;

  // Bytes after the last chunk's trailers are ignored. After an error the
  // decoder stays failed.
  std::expected<void, std::string> feed(std::string_view bytes, const ByteSink& out);
  // The last chunk and its trailers have been read.
  bool done() const { return state_ == State::done; }

 private:
  enum class State { size_line, data, data_end, trailer, done, failed };
  std::expected<void, std::string> fail(std::string why);
  std::expected<void, std::string> take_size_line();

  State state_ = State::size_line;
  std::string line_;
  std::uint64_t remaining_ = 0;
  std::size_t trailer_bytes_ = 0;
};

// How the Engine sends a container's output: as it is (a container with a
// terminal), or in frames of an 8-byte header (stream byte, three zero bytes,
// big-endian 32-bit length) and the payload.
enum class LogFormat { raw, multiplexed };

// The multiplexed form's header names the stream: 0 stdin, 1 stdout, 2 stderr.
inline constexpr std::uint8_t kLastStreamByte = 2;

// Cuts a container's output into payload bytes, whatever the form. A frame's
// payload is passed on as it arrives, so a header announcing 4 GiB holds no
// more memory than a short one.
class FrameDecoder {
 public:
  explicit FrameDecoder(LogFormat format) : format_(format) {}

  std::expected<void, std::string> feed(std::string_view bytes, const ByteSink& out);
  // No frame is open: the stream may end here without losing a payload.
  bool at_boundary() const { return header_.empty() && remaining_ == 0; }

 private:
  LogFormat format_;
  std::string header_;
  std::uint32_t remaining_ = 0;
  bool failed_ = false;
};

// The stamp the Engine put before the first line of a log answer read whole
// with timestamps=true (the payload's text up to its first space, RFC 3339);
// nothing when the answer holds no line or does not start with a stamp.
std::optional<std::string> leading_log_stamp(std::string_view body, LogFormat format);

// The whole body of a log answer: transfer coding, then frames, then console
// lines (OutputLines: "\r\n" trimmed, long lines cut, invalid UTF-8 replaced).
class LogStreamDecoder {
 public:
  LogStreamDecoder(LogFormat format, bool chunked, OutputLines::Sink line);
  LogStreamDecoder(const LogStreamDecoder&) = delete;
  LogStreamDecoder& operator=(const LogStreamDecoder&) = delete;

  std::expected<void, std::string> feed(std::string_view bytes);
  // The body is complete; nothing after this point belongs to it.
  bool done() const { return chunked_ && chunks_.done(); }
  // The connection ended: a last line without "\n" is still handed over.
  // Errors say the stream was cut inside a chunk or a frame.
  std::expected<void, std::string> finish();

 private:
  bool chunked_;
  ChunkedDecoder chunks_;
  FrameDecoder frames_;
  OutputLines lines_;
};

}  // namespace dravik::server::process::docker
