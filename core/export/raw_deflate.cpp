/*
 * Compresses and decompresses whole buffers in memory by running zlib in a loop over a fixed
 * output buffer. Each pass refills the input when zlib has used it up, offers an empty output
 * buffer and appends what was produced. Both directions must use the same negative window bits, or
 * the inflating side would look for a zlib header that is not there.
 */
#include "core/export/raw_deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

namespace dravik::core::export_ {
namespace {

constexpr int kRawWindowBits = -15;  // negative: no zlib header or trailer
constexpr int kMemLevel = 8;         // zlib's default
constexpr std::size_t kChunk = 64 * 1024;

// zlib's `next_in` is not const by default, though zlib only reads through it.
Bytef* in_ptr(const void* data) { return static_cast<Bytef*>(const_cast<void*>(data)); }

}  // namespace

std::expected<std::string, std::string> raw_deflate(std::string_view bytes, int level) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(std::string(stream.msg ? stream.msg : "deflate initialisation failed"));
  }
  std::string out;
  std::array<Bytef, kChunk> buffer{};
  int status = Z_OK;
  std::string_view rest = bytes;
  while (status != Z_STREAM_END) {
    if (stream.avail_in == 0 && !rest.empty()) {
      // `avail_in` is a uInt, which can be narrower than size_t. With 32 bits, a 5 GiB input goes
      // in as 4 GiB less one byte, then the rest.
      const auto take = std::min<std::size_t>(rest.size(), std::numeric_limits<uInt>::max());
      stream.next_in = in_ptr(rest.data());
      stream.avail_in = static_cast<uInt>(take);
      rest.remove_prefix(take);
    }
    stream.next_out = buffer.data();
    stream.avail_out = buffer.size();
    // Z_FINISH starts once the last slice is handed over and is repeated until the end block is
    // out, as zlib requires. Empty input finishes from the first pass and still gives a valid
    // stream.
    status = deflate(&stream, rest.empty() ? Z_FINISH : Z_NO_FLUSH);
    if (status == Z_STREAM_ERROR) {
      deflateEnd(&stream);
      return std::unexpected(std::string("deflate failed"));
    }
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
  }
  deflateEnd(&stream);
  return out;
}

std::expected<std::string, InflateFailure> raw_inflate(std::span<const std::uint8_t> bytes, std::size_t limit) {
  z_stream stream{};
  if (inflateInit2(&stream, kRawWindowBits) != Z_OK) return std::unexpected(InflateFailure::corrupt);
  std::string out;
  std::array<Bytef, kChunk> buffer{};
  std::span<const std::uint8_t> rest = bytes;
  // Starts as `corrupt`, so each bare `break` below reports that.
  std::expected<std::string, InflateFailure> result = std::unexpected(InflateFailure::corrupt);
  for (;;) {
    if (stream.avail_in == 0 && !rest.empty()) {
      const auto take = std::min<std::size_t>(rest.size(), std::numeric_limits<uInt>::max());
      stream.next_in = in_ptr(rest.data());
      stream.avail_in = static_cast<uInt>(take);
      rest = rest.subspan(take);
    }
    stream.next_out = buffer.data();
    stream.avail_out = buffer.size();
    const int status = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = buffer.size() - stream.avail_out;
    // Besides damaged data this catches Z_BUF_ERROR, which zlib gives when it can make no
    // progress, as with a stream cut short.
    if (status != Z_OK && status != Z_STREAM_END) break;
    // `out` never exceeds `limit`, so the subtraction can't wrap, as adding the sizes could. With
    // a limit of 100000, a first chunk of 65536 leaves 34464: a second of 34464 fits, one of 34465
    // is refused before it is appended.
    if (produced > limit - out.size()) {
      result = std::unexpected(InflateFailure::too_large);
      break;
    }
    out.append(reinterpret_cast<const char*>(buffer.data()), produced);
    if (status == Z_STREAM_END) {
      result = std::move(out);
      break;
    }
    // No input left and no progress: the stream ends before its last block.
    if (stream.avail_in == 0 && rest.empty() && produced == 0) break;
  }
  // Every way out of the loop comes through here, so the zlib state is freed once.
  inflateEnd(&stream);
  return result;
}

}  // namespace dravik::core::export_
