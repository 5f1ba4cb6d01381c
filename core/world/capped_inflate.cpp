#include "core/world/capped_inflate.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace dravik::core::world {
namespace {

// zlib counts input in 32 bits, so input goes in slices of this size.
constexpr std::size_t kInflateSlice = 64 * 1024;
constexpr std::size_t kInflateFirstOutput = 64 * 1024;

NbtError too_large(std::size_t cap) { return NbtError::too_large(static_cast<std::int64_t>(cap)); }

}  // namespace

std::expected<std::vector<std::uint8_t>, NbtError> inflate_capped(const std::function<InflateInput()>& next,
                                                                  int window_bits, std::size_t cap) {
  z_stream stream{};
  if (inflateInit2(&stream, window_bits) != Z_OK) return std::unexpected(NbtError::decompress("out of memory"));
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&stream};

  std::vector<std::uint8_t> out(std::min(kInflateFirstOutput, cap + 1));
  std::size_t produced = 0;
  bool input_done = false;
  for (;;) {
    if (stream.avail_in == 0 && !input_done) {
      auto chunk = next();
      if (!chunk) return std::unexpected(NbtError::decompress(std::move(chunk.error())));
      if (chunk->empty()) {
        input_done = true;
      } else {
        stream.next_in = const_cast<Bytef*>(chunk->data());
        stream.avail_in = static_cast<uInt>(chunk->size());
      }
    }
    if (produced == out.size()) {
      // One byte past the cap is room enough to tell an oversized stream.
      if (out.size() > cap) return std::unexpected(too_large(cap));
      out.resize(std::min(out.size() * 2, cap + 1));
    }
    stream.next_out = out.data() + produced;
    stream.avail_out = static_cast<uInt>(out.size() - produced);
    const int status = inflate(&stream, input_done ? Z_FINISH : Z_NO_FLUSH);
    produced = out.size() - stream.avail_out;
    if (produced > cap) return std::unexpected(too_large(cap));
    if (status == Z_STREAM_END) break;
    if (status == Z_BUF_ERROR && input_done && stream.avail_out != 0) {
      return std::unexpected(NbtError::decompress("unexpected end of the compressed data"));
    }
    if (status != Z_OK && status != Z_BUF_ERROR) {
      return std::unexpected(NbtError::decompress(stream.msg != nullptr ? stream.msg : "corrupt compressed data"));
    }
  }
  out.resize(produced);
  return out;
}

std::expected<std::vector<std::uint8_t>, NbtError> inflate_capped(std::span<const std::uint8_t> packed,
                                                                  int window_bits, std::size_t cap) {
  return inflate_capped(
      [&]() -> InflateInput {
        const auto slice = packed.first(std::min(packed.size(), kInflateSlice));
        packed = packed.subspan(slice.size());
        return slice;
      },
      window_bits, cap);
}

std::expected<std::vector<std::uint8_t>, NbtError> inflate_capped_fd(int fd, int window_bits, std::size_t cap) {
  std::vector<std::uint8_t> buffer(kInflateSlice);
  return inflate_capped(
      [&]() -> InflateInput {
        for (;;) {
          const ssize_t n = ::read(fd, buffer.data(), buffer.size());
          if (n >= 0) return std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n));
          if (errno != EINTR) return std::unexpected(std::system_category().message(errno));
        }
      },
      window_bits, cap);
}

}  // namespace dravik::core::world
