// Container log streams: chunked transfer coding, raw and 8-byte-header
// frames, cut into console lines. Lines never pass the cap, and where the
// stream is cut into reads changes neither the lines nor the verdict. The
// stamp read before a log answer's first line is one short word.

#include <string>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "server/process/docker_driver/engine_stream.hpp"

namespace docker = dravik::server::process::docker;
using dravik::fuzz::check;
using dravik::server::process::OutputLines;

namespace {

struct Outcome {
  std::vector<std::string> lines;
  bool failed = false;
};

Outcome decode(docker::LogFormat format, bool chunked, std::string_view bytes, std::size_t step) {
  Outcome out;
  docker::LogStreamDecoder decoder(format, chunked, [&](std::string line) {
    // Replacement characters may make a capped line of bad bytes longer.
    check(line.size() <= 3 * OutputLines::kMaxLineBytes, "a line stays within the cap");
    out.lines.push_back(std::move(line));
  });
  for (std::size_t at = 0; at < bytes.size() && !out.failed; at += step) {
    out.failed = !decoder.feed(bytes.substr(at, step));
  }
  const auto finished = decoder.finish();
  if (!out.failed) out.failed = !finished;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto format = (data[0] & 1) != 0 ? docker::LogFormat::multiplexed : docker::LogFormat::raw;
  const bool chunked = (data[0] & 2) != 0;
  const std::size_t step = 1 + data[1] % 16;
  const auto bytes = dravik::fuzz::as_text(data + 2, size - 2);

  const auto whole = decode(format, chunked, bytes, bytes.size() + 1);
  const auto pieces = decode(format, chunked, bytes, step);
  check(whole.failed == pieces.failed, "the verdict does not depend on the reads");
  check(whole.lines == pieces.lines, "the lines do not depend on the reads");

  if (const auto stamp = docker::leading_log_stamp(bytes, format)) {
    check(!stamp->empty() && stamp->find(' ') == std::string::npos, "a stamp is one word");
    check(stamp->size() <= 64, "a stamp stays short");
  }

  docker::ChunkedDecoder chunks;
  std::size_t data_bytes = 0;
  if (chunks.feed(bytes, [&](std::string_view piece) { data_bytes += piece.size(); })) {
    check(data_bytes <= bytes.size(), "chunk data comes from the input");
  }
  return 0;
}
