// Backup archive and restore of a generated world-like folder, beside the
// standard tools on the same folder in the same run: `tar -cf - | lz4` for
// the archive and `lz4 -dc | tar -x` for the restore. The folder's size in
// MiB comes from DRAVIK_BENCH_BACKUP_MIB (default 256); DRAVIK_BENCH_BACKUP_TEXT=1
// makes the region files text, which compresses well and costs LZ4 more.
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/backup/backup_extractor.hpp"
#include "core/backup/instance_archiver.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace backup = dravik::core::backup;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kRegionBytes = 4 * kMiB;
// Together the small files hold 2000 * 4096 = 8,192,000 bytes, just under 8 MiB.
constexpr std::size_t kSmallFiles = 2000;
constexpr std::size_t kSmallBytes = 4096;

// Region files hold zlib chunks, which LZ4 barely shrinks; the rest is text.
std::string world_bytes(std::size_t size, std::uint32_t seed, bool packed) {
  std::string out(size, '\0');
  // The + 1 gives seed 0 a start of 1. A xorshift state of zero would stay zero, and the output
  // would be one repeated letter.
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // With packed set, each run of 256 bytes has 64 letters from 'a' to 'p' followed by 192 raw
    // random bytes: i = 0..63 gives letters, i = 64..255 gives raw bytes. Without it, every byte
    // is one of the 16 letters.
    out[i] = packed && (i / 64) % 4 != 0 ? static_cast<char>(x) : static_cast<char>('a' + (x % 16));
  }
  return out;
}

void write(const stdfs::path& path, const std::string& content) {
  stdfs::create_directories(path.parent_path());
  // The stream is a temporary, so the file is flushed and closed before this function returns and
  // the archiver reads it.
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

struct Fixture {
  stdfs::path root;
  stdfs::path instance;
  // Counts file contents only, not tar headers or padding; report() bases the throughput on it.
  std::uint64_t bytes = 0;

  Fixture() {
    root = stdfs::temp_directory_path() / fmt::format("dravik-bench-backup-{}", ::getpid());
    instance = root / "instance";
    const char* env = std::getenv("DRAVIK_BENCH_BACKUP_MIB");
    // The value is in MiB. Text that is not a number parses as 0, and the loop below then falls
    // back to its minimum size.
    const std::size_t total = (env ? std::strtoull(env, nullptr, 10) : 256) * kMiB;
    const std::size_t small_total = kSmallFiles * kSmallBytes;
    for (std::size_t i = 0; i < kSmallFiles; ++i) {
      write(instance / fmt::format("server/world/data/f{:04}.dat", i), world_bytes(kSmallBytes, i, false));
      bytes += kSmallBytes;
    }
    // The small files already count towards the total, and the floor ensures at least one region
    // file. With the default 256 MiB the loop writes 63 region files, ending at 272,433,152 bytes
    // because the last one is written whole.
    for (std::size_t i = 0; bytes < std::max(total, small_total + kRegionBytes); ++i) {
      write(instance / fmt::format("server/world/region/r.{}.{}.mca", i % 16, i / 16),
            world_bytes(kRegionBytes, 7 + i, std::getenv("DRAVIK_BENCH_BACKUP_TEXT") == nullptr));
      bytes += kRegionBytes;
    }
    backup::ProgressLog log;
    // Made once, outside the timed loops, so that both restore benchmarks unpack the same archive.
    if (!backup::archive_instance_dir(instance, root / "ours.tar.lz4", log)) std::abort();
  }
  ~Fixture() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    stdfs::remove_all(root, ignored);
  }
};

// Built on the first call. Each benchmark calls it before its timing loop, so generating the
// folder is not measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void run(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

void report(benchmark::State& state) {
  // The rate uses the uncompressed size for archive and restore alike, which keeps the four
  // results comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().bytes));
  // ru_maxrss is in KiB on Linux, hence the division by 1024. It is the peak of this process since
  // it started, so it cannot fall from one benchmark to the next, and it leaves out the tar and
  // lz4 child processes.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["panel_max_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ArchiveInstanceDir(benchmark::State& state) {
  auto& f = fixture();
  const backup::Lz4WriterOptions options{.workers = static_cast<std::size_t>(state.range(0))};
  // Every run writes a new archive, as backups do: none replaces another.
  std::size_t run = 0;
  for (auto _ : state) {
    backup::ProgressLog log;
    if (!backup::archive_instance_dir(f.instance, f.root / fmt::format("bench-{}.tar.lz4", run++), log, options))
      std::abort();
  }
  // The archives are removed after the loop, so deletion is not timed; until then the disk must
  // hold one per iteration.
  for (std::size_t i = 0; i < run; ++i) stdfs::remove(f.root / fmt::format("bench-{}.tar.lz4", i));
  report(state);
}

void BM_TarPipeLz4(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) run(fmt::format("tar -C '{}' -cf - server | lz4 -q > '{}'", f.instance.string(), (f.root / "tools.tar.lz4").string()));
  report(state);
}

void BM_ExtractBackupArchive(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // The removal is inside the timed loop here and in BM_Lz4DcTarX, so both restores carry that
    // cost.
    stdfs::remove_all(f.root / "restored");
    if (!backup::extract_backup_archive(f.root / "ours.tar.lz4", f.root / "restored")) std::abort();
  }
  report(state);
}

void BM_Lz4DcTarX(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    stdfs::remove_all(f.root / "untarred");
    // tar -C needs the target folder to exist.
    stdfs::create_directories(f.root / "untarred");
    run(fmt::format("lz4 -q -dc '{}' | tar -x -C '{}'", (f.root / "ours.tar.lz4").string(), (f.root / "untarred").string()));
  }
  report(state);
}

// Runs with 0, 1, 2 and 3 workers, then with the default count. Real time is used because worker
// threads and child processes do work that the calling thread's CPU time would miss.
BENCHMARK(BM_ArchiveInstanceDir)->DenseRange(0, 3)->Arg(static_cast<std::int64_t>(backup::default_lz4_workers()))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TarPipeLz4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExtractBackupArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Lz4DcTarX)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
