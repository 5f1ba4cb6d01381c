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
// Output a stream may reach in one pass before it is measured first.
constexpr std::size_t kOnePassOutput = 4 * 1024 * 1024;

NbtError too_large(std::size_t cap) { return NbtError::too_large(static_cast<std::int64_t>(cap)); }

// Runs one stream through zlib into `out`. Kept output grows `out` by
// doubling up to cap + 1; otherwise `out` is one buffer written over and
// over, so only the length is learnt. Returns the inflated length.
std::expected<std::size_t, NbtError> run_inflate(const std::function<InflateInput()>& next, int window_bits,
                                                 std::size_t cap, std::vector<std::uint8_t>& out, bool keep) {
  z_stream stream{};
  if (inflateInit2(&stream, window_bits) != Z_OK) return std::unexpected(NbtError::decompress("out of memory"));
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&stream};

  std::size_t at = 0;        // where the next output goes in `out`
  std::size_t produced = 0;  // all output so far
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
    if (at == out.size()) {
      if (!keep) {
        at = 0;
      } else {
        // One byte past the cap is room enough to tell an oversized stream.
        if (out.size() > cap) return std::unexpected(too_large(cap));
        out.resize(std::min(out.size() * 2, cap + 1));
      }
    }
    stream.next_out = out.data() + at;
    stream.avail_out = static_cast<uInt>(out.size() - at);
    const int status = inflate(&stream, input_done ? Z_FINISH : Z_NO_FLUSH);
    const std::size_t made = out.size() - at - stream.avail_out;
    at += made;
    produced += made;
    if (produced > cap) return std::unexpected(too_large(cap));
    if (status == Z_STREAM_END) break;
    if (status == Z_BUF_ERROR && input_done && stream.avail_out != 0) {
      return std::unexpected(NbtError::decompress("unexpected end of the compressed data"));
    }
    if (status != Z_OK && status != Z_BUF_ERROR) {
      return std::unexpected(NbtError::decompress(stream.msg != nullptr ? stream.msg : "corrupt compressed data"));
    }
  }
  if (keep) out.resize(at);
  return produced;
}

// A stream that can be read again from its start: small ones inflate in one
// pass; one that outgrows kOnePassOutput is first measured through a reused
// buffer and then inflated into one allocation of its length, so a bomb
// costs that buffer instead of its cap (twice over while doubling).
std::expected<std::vector<std::uint8_t>, NbtError> inflate_rereadable(const std::function<InflateInput()>& next,
                                                                      const std::function<bool()>& rewind,
                                                                      int window_bits, std::size_t cap) {
  const std::size_t one_pass_cap = std::min(cap, kOnePassOutput);
  std::vector<std::uint8_t> out(std::min(kInflateFirstOutput, one_pass_cap + 1));
  auto first = run_inflate(next, window_bits, one_pass_cap, out, true);
  if (first) return out;
  if (first.error().kind != NbtError::Kind::TooLarge || one_pass_cap == cap) return std::unexpected(first.error());
  if (!rewind()) return std::unexpected(NbtError::decompress("the compressed data could not be read again"));
  out.assign(kInflateFirstOutput, 0);
  auto length = run_inflate(next, window_bits, cap, out, false);
  if (!length) return std::unexpected(length.error());
  if (!rewind()) return std::unexpected(NbtError::decompress("the compressed data could not be read again"));
  std::vector<std::uint8_t>().swap(out);
  out.resize(*length + 1);
  if (auto again = run_inflate(next, window_bits, cap, out, true); !again) return std::unexpected(again.error());
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, NbtError> inflate_capped(const std::function<InflateInput()>& next,
                                                                  int window_bits, std::size_t cap) {
  std::vector<std::uint8_t> out(std::min(kInflateFirstOutput, cap + 1));
  if (auto done = run_inflate(next, window_bits, cap, out, true); !done) return std::unexpected(done.error());
  return out;
}

std::expected<std::vector<std::uint8_t>, NbtError> inflate_capped(std::span<const std::uint8_t> packed,
                                                                  int window_bits, std::size_t cap) {
  std::span<const std::uint8_t> left = packed;
  return inflate_rereadable(
      [&]() -> InflateInput {
        const auto slice = left.first(std::min(left.size(), kInflateSlice));
        left = left.subspan(slice.size());
        return slice;
      },
      [&] {
        left = packed;
        return true;
      },
      window_bits, cap);
}

std::expected<std::vector<std::uint8_t>, NbtError> inflate_capped_fd(int fd, int window_bits, std::size_t cap) {
  std::vector<std::uint8_t> buffer(kInflateSlice);
  const auto next = [&]() -> InflateInput {
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n >= 0) return std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n));
      if (errno != EINTR) return std::unexpected(std::system_category().message(errno));
    }
  };
  // A pipe cannot be read twice: it inflates in one pass.
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  if (start < 0) return inflate_capped(next, window_bits, cap);
  return inflate_rereadable(next, [&] { return ::lseek(fd, start, SEEK_SET) == start; }, window_bits, cap);
}

}  // namespace dravik::core::world
