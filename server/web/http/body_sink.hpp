#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/fs/temp_file.hpp"
#include "server/web/http/body_reader.hpp"

namespace dravik::server::web::http {

inline constexpr std::string_view kBodyFilePrefix = "dravik-body-";

// Where streamed body bytes go. A sink refuses with a sentence; a sink that
// is full refuses with `too_large` set.
struct SinkError {
  std::string message;
  bool too_large = false;
};

class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual std::expected<void, SinkError> write(std::string_view bytes) = 0;
};

// Keeps the bytes in memory, at most `cap` of them.
class StringSink final : public BodySink {
 public:
  explicit StringSink(std::uint64_t cap) : cap_(cap) {}
  std::expected<void, SinkError> write(std::string_view bytes) override;
  std::string& text() { return text_; }

 private:
  std::uint64_t cap_;
  std::string text_;
};

// Bodies too large for memory wait in a temporary file for a handler.
using TempFile = core::fs::TempFile;

// Appends to a TempFile, at most `cap` bytes when a cap is given.
class FileSink final : public BodySink {
 public:
  explicit FileSink(TempFile& file, std::optional<std::uint64_t> cap = std::nullopt) : file_(file), cap_(cap) {}
  std::expected<void, SinkError> write(std::string_view bytes) override;

 private:
  TempFile& file_;
  std::optional<std::uint64_t> cap_;
};

// The folder for temporary body files: TMPDIR, else /tmp.
std::filesystem::path temp_folder();

// How much of a body is read at once: the memory a streamed body costs.
inline constexpr std::size_t kBodyChunkBytes = 64 * 1024;

// Why pumping a body stopped: the body's own failure or the sink's refusal.
struct PumpError {
  enum class Kind { Body, Sink } kind;
  BodyError body{};
  SinkError sink{};
};

// Reads `body` to its end into `sink`, one chunk at a time; the byte count.
boost::asio::awaitable<std::expected<std::uint64_t, PumpError>> pump_body(BodyReader& body, BodySink& sink);

}  // namespace dravik::server::web::http
