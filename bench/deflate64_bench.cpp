// Throughput of our Deflate64 inflater, next to zlib's inflate on the same
// stream as the yardstick. The stream is zlib's raw Deflate of text without
// 258-byte matches, which Deflate64 decodes to the same bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "core/archive/deflate64_inflater.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kTextSize = 4 * 1024 * 1024;
// The output buffer is reused for each chunk, so 4 MiB of text takes at least 64 inflate calls.
constexpr std::size_t kOutputChunk = 64 * 1024;

Bytes words_text() {
  static constexpr const char* kWords[] = {"chunk",  "region", "player",  "spawn", "backup", "world",
                                           "nether", "config", "restart", "tick",  "seed",   "log",
                                           "mod",    "port",   "ban",     "end"};
  // The fixed seed makes the text, and so the compressed stream, the same in every run.
  std::uint32_t state = 0x2545f491;
  Bytes text;
  while (text.size() < kTextSize) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    for (const char* c = kWords[state % 16]; *c != 0; ++c) text.push_back(static_cast<std::uint8_t>(*c));
    text.push_back(state % 7 == 0 ? '\n' : ' ');
  }
  // The loop can overshoot by part of a word and its separator; this cuts the text to exactly 4
  // MiB.
  text.resize(kTextSize);
  return text;
}

Bytes raw_deflate(const Bytes& input) {
  z_stream stream{};
  // Negative window bits select raw Deflate, with no zlib header or checksum, and a 32 KiB window.
  deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives enough room for a single Z_FINISH call to write the whole stream; the
  // resize below trims the rest.
  Bytes out(deflateBound(&stream, input.size()));
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

const Bytes& text() {
  static const Bytes value = words_text();
  return value;
}

// Built once and shared, so both inflaters decode the same bytes.
const Bytes& compressed() {
  static const Bytes value = raw_deflate(text());
  return value;
}

void BM_Deflate64Inflate(benchmark::State& state) {
  Bytes out(kOutputChunk);
  for (auto _ : state) {
    dravik::core::archive::Deflate64Inflater inflater;
    std::span<const std::uint8_t> in(compressed());
    std::size_t total = 0;
    while (!inflater.finished()) {
      auto progress = inflater.inflate(in, out);
      // A call that neither consumes nor produces anything would repeat forever, so it is treated
      // as a failure, as is a decoding error.
      if (!progress || (!progress->finished && progress->consumed == 0 && progress->produced == 0)) {
        state.SkipWithError("the stream did not decode");
        return;
      }
      in = in.subspan(progress->consumed);
      total += progress->produced;
      benchmark::DoNotOptimize(out.data());
    }
    // Compares the length only, not the contents.
    if (total != text().size()) state.SkipWithError("wrong output size");
  }
  // The rate counts decompressed bytes, as in the zlib benchmark.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_Deflate64Inflate)->Unit(benchmark::kMillisecond);

void BM_ZlibInflate(benchmark::State& state) {
  Bytes out(kOutputChunk);
  for (auto _ : state) {
    z_stream stream{};
    // Must match the raw format chosen in raw_deflate.
    inflateInit2(&stream, -15);
    stream.next_in = const_cast<Bytef*>(compressed().data());
    stream.avail_in = static_cast<uInt>(compressed().size());
    int status = Z_OK;
    // Z_OK means there is more to decode, so the output buffer is offered again from its start.
    // Any other status ends the loop, and only Z_STREAM_END counts as success.
    while (status == Z_OK) {
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      status = inflate(&stream, Z_NO_FLUSH);
      benchmark::DoNotOptimize(out.data());
    }
    if (status != Z_STREAM_END) state.SkipWithError("zlib failed");
    inflateEnd(&stream);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_ZlibInflate)->Unit(benchmark::kMillisecond);

}  // namespace
