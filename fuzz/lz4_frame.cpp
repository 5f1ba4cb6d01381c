// The LZ4 frame decoder of backup restores, on a frame held in a memfd:
// decoding stops at an error or a bounded output. Then the input is framed
// by the backup writer and must decode back to itself. One input in four
// takes the worker threads: starting them costs more than the rest of a run.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/backup/lz4_frame_reader.hpp"
#include "core/backup/lz4_frame_writer.hpp"
#include "fuzz/memfd_input.hpp"

namespace backup = dravik::core::backup;
using dravik::fuzz::check;

namespace {

constexpr std::size_t kMaxDecoded = 16u << 20;
constexpr std::size_t kReadChunk = 7919;

// Decodes the frame in `fd` from its start; none on a decoding error.
std::optional<std::string> decode(int fd) {
  check(::lseek(fd, 0, SEEK_SET) == 0, "the memfd rewinds");
  backup::Lz4FrameReader reader(fd);
  std::string out;
  std::vector<std::uint8_t> buffer(kReadChunk);
  while (out.size() < kMaxDecoded) {
    auto got = reader.read(buffer);
    if (!got) {
      check(!got.error().message.empty(), "a decoding error has a sentence");
      return std::nullopt;
    }
    check(*got <= buffer.size(), "a read fits its buffer");
    if (*got == 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    auto fd = dravik::fuzz::memfd_with(data, size);
    (void)decode(fd.get());
  }
  dravik::core::fs::OwnedFd framed(memfd_create("fuzz-frame", MFD_CLOEXEC));
  check(framed.valid(), "a memfd can be made");
  const std::size_t workers = size % 4 == 1 ? 2 : 0;
  auto writer = backup::Lz4FrameWriter::start(framed.get(), "fuzz", {.workers = workers, .blocks_in_flight = 3});
  check(writer.has_value(), "the writer starts");
  check((*writer)->write(std::span(data, size)).has_value(), "the writer takes the input");
  check((*writer)->finish().has_value(), "the frame ends");
  writer->reset();
  auto decoded = decode(framed.get());
  check(decoded.has_value(), "a written frame decodes");
  check(*decoded == std::string_view(reinterpret_cast<const char*>(data), size), "the frame holds the input");
  return 0;
}
