// Extraction speed of a deflate ZIP of a few MiB: reader, inflater, budget
// checks and confined writes together.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/archive/zip_extractor.hpp"

namespace {

namespace stdfs = std::filesystem;
using dravik::core::archive::ArchiveBudget;
using dravik::core::archive::extract_zip;

// Eight files of 512 KiB make 4 MiB unpacked per extraction. The count also goes into the
// archive's end record as a 16-bit field, so it must fit one.
constexpr int kFiles = 8;
constexpr std::size_t kFileBytes = 512 * 1024;

// Low byte first, as ZIP stores its numbers: 0x0314 becomes the bytes 14 03.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

// The window value of -15 makes zlib leave out its own header and checksum, since a ZIP entry
// holds the bare deflate stream. The output is sized by deflateBound, so a single Z_FINISH call
// can complete it, and is then cut to the bytes produced.
std::string raw_deflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Log-like text: compresses about 5:1, like real server folders.
std::string file_content(int index) {
  std::string out;
  // The index varies the seed, so the files differ from each other yet are the same on every run.
  // The seed must not be zero, because the shifts and xors below would then yield zero forever.
  std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(index);
  while (out.size() < kFileBytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out += fmt::format("[{:08x}] tick {} player{} moved to {} {} {}\n", x, x % 100000, x % 37, x % 4096,
                       (x >> 8) % 256, (x >> 16) % 4096);
  }
  // The last line usually overshoots; the cut gives every file exactly kFileBytes, which the
  // throughput figure relies on.
  out.resize(kFileBytes);
  return out;
}

// Entries and their directory records grow side by side in two strings, joined at the end because
// the directory has to follow all the entries.
std::string build_archive() {
  std::string body;
  std::string directory;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = fmt::format("world/region/r.{}.0.log", i);
    const std::string data = file_content(i);
    const std::string packed = raw_deflate(data);
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    // Taken before this entry's header is appended, so it is where the header starts: 0 for the
    // first file.
    const auto offset = static_cast<std::uint32_t>(body.size());
    put32(body, 0x04034b50);
    for (std::uint16_t v : {20, 0, 8, 0, 0x21}) put16(body, v);
    for (std::uint32_t v : {crc, static_cast<std::uint32_t>(packed.size()), static_cast<std::uint32_t>(data.size())})
      put32(body, v);
    put16(body, static_cast<std::uint16_t>(name.size()));
    put16(body, 0);
    body += name + packed;

    put32(directory, 0x02014b50);
    for (std::uint16_t v : {0x0314, 20, 0, 8, 0, 0x21}) put16(directory, v);
    for (std::uint32_t v : {crc, static_cast<std::uint32_t>(packed.size()), static_cast<std::uint32_t>(data.size())})
      put32(directory, v);
    put16(directory, static_cast<std::uint16_t>(name.size()));
    for (std::uint16_t v : {0, 0, 0, 0}) put16(directory, v);
    // The upper 16 bits carry the Unix mode, here a regular file with permissions 644.
    put32(directory, 0100644u << 16);
    put32(directory, offset);
    directory += name;
  }
  std::string end;
  put32(end, 0x06054b50);
  for (std::uint16_t v : {0, 0, kFiles, kFiles}) put16(end, v);
  put32(end, static_cast<std::uint32_t>(directory.size()));
  put32(end, static_cast<std::uint32_t>(body.size()));
  put16(end, 0);
  return body + directory + end;
}

void BM_ExtractDeflateZip(benchmark::State& state) {
  // mkdtemp replaces the X's in place, so the path is read from this string only afterwards.
  std::string pattern = (stdfs::temp_directory_path() / "dravik-zip-bench-XXXXXX").native();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("cannot create a temporary folder");
    return;
  }
  const stdfs::path work(pattern);
  const stdfs::path archive = work / "bench.zip";
  {
    // The inner scope closes the stream, so the whole archive is flushed before the first
    // extraction opens it.
    std::ofstream out(archive, std::ios::binary);
    out << build_archive();
  }
  for (auto _ : state) {
    ArchiveBudget budget(std::numeric_limits<std::uint64_t>::max(), 200, 1000);
    auto done = extract_zip(archive, work / "out", budget, {});
    if (!done) {
      state.SkipWithError(dravik::core::archive::fmt_archive_error(done.error()).c_str());
      break;
    }
    // Removing the output is kept off the clock, and it lets each iteration extract into a folder
    // that does not exist yet.
    state.PauseTiming();
    stdfs::remove_all(work / "out");
    state.ResumeTiming();
  }
  // Counts unpacked bytes, not the size of the archive.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * kFileBytes);
  std::error_code ec;
  stdfs::remove_all(work, ec);
}
BENCHMARK(BM_ExtractDeflateZip)->Unit(benchmark::kMillisecond);

}  // namespace
