/*
 * Pulls compressed bytes from a source into a fixed buffer and feeds them to an engine until
 * output appears, the stream ends or something fails. The unread input is buffer_[begin_, end_),
 * and it is refilled only once empty, so no byte is overwritten before the engine has taken it.
 * The first error is stored and repeated by later reads.
 */
#include "core/archive/codec_stream_decoder.hpp"

#include <utility>

namespace dravik::core::archive {

StreamDecoder::StreamDecoder(std::unique_ptr<CodecEngine> engine, std::string format_name, CompressedSource& source)
    : engine_(std::move(engine)),
      format_name_(std::move(format_name)),
      source_(source),
      buffer_(std::make_unique<std::uint8_t[]>(kInputBufferSize)) {}

std::expected<std::size_t, std::string> StreamDecoder::read(std::span<std::uint8_t> out) {
  if (error_) return std::unexpected(*error_);
  if (stream_ended_ || out.empty()) return 0;
  for (;;) {
    // A refill that gets 0 bytes sets source_ended_, so the engine still gets a step with empty
    // input to flush what it holds.
    if (begin_ == end_ && !source_ended_) {
      if (auto filled = refill(); !filled) return fail(filled.error());
    }
    const std::span<const std::uint8_t> in(buffer_.get() + begin_, end_ - begin_);
    auto step = engine_->step(in, out, source_ended_);
    if (!step) return fail(step.error());
    begin_ += step->consumed;
    if (step->stream_end) {
      if (begin_ != end_) return fail("trailing data after the " + format_name_ + " stream");
      if (auto at_end = expect_source_end(); !at_end) return fail(at_end.error());
      stream_ended_ = true;
      return step->produced;
    }
    if (step->produced > 0) return step->produced;
    if (step->consumed == 0) {
      // Nothing moved: with all input gone the stream is cut short; with input
      // left the library refuses to advance, which must not become a busy loop.
      if (source_ended_ && begin_ == end_) return fail("truncated " + format_name_ + " stream");
      if (begin_ != end_) return fail("invalid " + format_name_ + " stream: the decoder stopped advancing");
    }
  }
}

std::expected<void, std::string> StreamDecoder::refill() {
  auto got = source_.read(std::span(buffer_.get(), kInputBufferSize));
  if (!got) return std::unexpected(got.error());
  if (*got > kInputBufferSize) return std::unexpected("the archive reader returned more data than asked for");
  begin_ = 0;
  end_ = *got;
  consumed_ += *got;
  if (*got == 0) source_ended_ = true;
  return {};
}

std::expected<void, std::string> StreamDecoder::expect_source_end() {
  // The end is proven by a read of 0 bytes; when the engine finished before that, one more refill
  // must come back empty.
  if (source_ended_) return {};
  if (auto filled = refill(); !filled) return filled;
  if (!source_ended_) return std::unexpected("trailing data after the " + format_name_ + " stream");
  return {};
}

std::unexpected<std::string> StreamDecoder::fail(std::string message) {
  error_ = std::move(message);
  return std::unexpected(*error_);
}

}  // namespace dravik::core::archive
