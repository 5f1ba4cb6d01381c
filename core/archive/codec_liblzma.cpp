/*
 * Runs one liblzma decoding step and words the library's failures. It does not care which decoder
 * was set up on the stream, so formats share it and differ just in the name put into their
 * messages.
 */
#include "core/archive/codec_liblzma.hpp"

namespace dravik::core::archive {

std::expected<CodecEngine::Step, std::string> LiblzmaStream::step(std::span<const std::uint8_t> in,
                                                                  std::span<std::uint8_t> out) {
  stream_.next_in = in.data();
  stream_.avail_in = in.size();
  stream_.next_out = out.data();
  stream_.avail_out = out.size();
  // The end of input is not signalled to liblzma; a stream that is cut short shows up as steps
  // that make no progress. The first such call may still return LZMA_OK, and LZMA_BUF_ERROR
  // follows if it repeats.
  const lzma_ret status = lzma_code(&stream_, LZMA_RUN);
  CodecEngine::Step result{in.size() - stream_.avail_in, out.size() - stream_.avail_out, status == LZMA_STREAM_END};
  switch (status) {
    case LZMA_OK:
    case LZMA_STREAM_END:
    case LZMA_BUF_ERROR:  // no progress possible; the driver judges why
      return result;
    default:
      return std::unexpected(describe(status));
  }
}

std::string LiblzmaStream::describe(lzma_ret status) const {
  switch (status) {
    case LZMA_MEM_ERROR:
      return "not enough memory to decode " + format_name_ + " data";
    case LZMA_MEMLIMIT_ERROR:
      // Shifting by 20 turns bytes into MiB, so the limit prints as 256.
      return "the " + format_name_ + " stream needs more than " + std::to_string(kLiblzmaMemoryLimit >> 20) +
             " MiB of memory to decode";
    case LZMA_FORMAT_ERROR:
      return "invalid " + format_name_ + " stream: not in " + format_name_ + " format";
    case LZMA_OPTIONS_ERROR:
      return "invalid " + format_name_ + " stream: unsupported options";
    case LZMA_UNSUPPORTED_CHECK:
      return "invalid " + format_name_ + " stream: unsupported integrity check";
    case LZMA_DATA_ERROR:
      return "invalid " + format_name_ + " stream: corrupt data";
    // Keeps the raw status number so that unexpected codes, such as a misuse of the library, can
    // still be told apart.
    default:
      return "invalid " + format_name_ + " stream: decoder error " + std::to_string(static_cast<int>(status));
  }
}

}  // namespace dravik::core::archive
