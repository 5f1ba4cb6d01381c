#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/archive/entry_decoder.hpp"

namespace dravik::core::archive {

// One decompression library behind a common shape: take some input, give some output.
class CodecEngine {
 public:
  struct Step {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    bool stream_end = false;  // the format's own end has been reached
  };

  virtual ~CodecEngine() = default;
  // `out` is never empty. `input_ended`: `in` is the last of the entry's data.
  // A step that neither consumes nor produces is allowed; the driver decides what it means.
  virtual std::expected<Step, std::string> step(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                                bool input_ended) = 0;
};

// Drives an engine over a source through a bounded input buffer. Owns the
// rules every format shares: an entry must end exactly where its stream ends
// (no missing data, no data after it), and a decoder that stops moving is an
// error rather than a loop.
class StreamDecoder final : public EntryDecoder {
 public:
  static constexpr std::size_t kInputBufferSize = 64 * 1024;

  // format_name appears in errors, e.g. "deflate" -> "truncated deflate stream".
  StreamDecoder(std::unique_ptr<CodecEngine> engine, std::string format_name, CompressedSource& source);

  // An empty `out` reads nothing and returns 0.
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override;
  std::uint64_t compressed_consumed() const override { return consumed_; }

 private:
  std::expected<void, std::string> refill();
  std::expected<void, std::string> expect_source_end();
  std::unexpected<std::string> fail(std::string message);

  std::unique_ptr<CodecEngine> engine_;
  std::string format_name_;
  CompressedSource& source_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool source_ended_ = false;
  bool stream_ended_ = false;
  std::optional<std::string> error_;
  std::uint64_t consumed_ = 0;
};

}  // namespace dravik::core::archive
