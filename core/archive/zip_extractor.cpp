#include "core/archive/zip_extractor.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/archive/archive_path.hpp"
#include "core/archive/zip_reader.hpp"
#include "core/concurrency/worker_pool.hpp"
#include "core/fs/confined_path.hpp"

namespace dravik::core::archive {

namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kExecutableMode = 0755;
constexpr mode_t kFolderMode = 0755;
constexpr std::uint32_t kAnyExecuteBit = 0111;

constexpr std::string_view kWriteFailed = "Cannot write {}: {}";
constexpr std::string_view kCorruptEntry = "Corrupt archive entry: {}";
constexpr std::string_view kReaderIo = "i/o error: {}";
constexpr std::string_view kStopped = "stopped: an earlier entry failed";
constexpr std::string_view kUnexpected = "Cannot unpack {}: {}";

constexpr std::uint64_t kNoFailure = std::numeric_limits<std::uint64_t>::max();
// Opened entries waiting for a free worker, per worker: enough to keep each
// busy while the walker opens the next, few enough to bound decoder memory.
constexpr std::size_t kQueuedPerWorker = 1;

ArchiveError from_confine(const fs::ConfineError& error, const std::string& name) {
  if (error.escapes) return ArchiveError::zip_slip(name);
  return ArchiveError::io(error.message);
}

std::expected<void, ArchiveError> write_all(int fd, std::span<const std::uint8_t> bytes, const std::string& name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(ArchiveError::io(fmt::format(kWriteFailed, name, std::generic_category().message(n < 0 ? errno : EIO))));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

mode_t file_mode_of(const ZipEntry& entry) {
  auto mode = entry.unix_mode();
  return mode && (*mode & kAnyExecuteBit) ? kExecutableMode : kFileMode;
}

// Only a trailing separator marks a folder; a stored mode does not.
bool is_folder(const ZipEntry& entry) { return entry.is_directory() || entry.name.ends_with('\\'); }

// The reader's sentence wrapped as the failure of opening one entry.
ArchiveError corrupt_entry(const ArchiveError& error) {
  const std::string sentence = error.kind == ArchiveError::Kind::Io ? fmt::format(kReaderIo, error.text) : error.text;
  return ArchiveError::malformed(fmt::format(kCorruptEntry, sentence));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// One path is the other or lies inside it (component-wise).
bool nested_or_same(const std::filesystem::path& a, const std::filesystem::path& b) {
  for (auto ai = a.begin(), bi = b.begin(); ai != a.end() && bi != b.end(); ++ai, ++bi)
    if (*ai != *bi) return false;
  return true;
}

// A file entry opened on the walking thread, to be written on any.
struct FileJob {
  std::uint64_t index = 0;
  std::string name;
  std::filesystem::path rel;
  mode_t mode = kFileMode;
  std::uint64_t ratio_limit = 0;
  std::unique_ptr<ZipEntryStream> stream;
  std::optional<ArchiveCounters::Totals> judged_from;  // none: judged on the running totals
};

// Writes the files of one extraction, on the calling thread or on a pool of
// its own, and keeps the failure that comes first in directory order: a job
// behind a failed entry is skipped or stops at its next chunk, one before it
// runs to its end, since its own failure would be the answer.
class EntryWriters {
 public:
  EntryWriters(const std::filesystem::path& root, ArchiveBudget& budget, std::size_t workers)
      : root_(root), budget_(budget) {
    if (workers <= 1) return;
    try {
      pool_.emplace(workers, workers * kQueuedPerWorker);
      limit_ = workers + workers * kQueuedPerWorker;
    } catch (const std::system_error&) {
      pool_.reset();  // no threads to be had: everything on the calling thread
    }
  }

  bool failed() const { return first_failed_.load() != kNoFailure; }

  void fail(std::uint64_t index, ArchiveError error) {
    std::lock_guard lock(mutex_);
    record_failure(index, std::move(error));
  }

  // Waits until a job for `rel` may start: a free slot, and no job in flight
  // writing the same path, a folder holding it or a file inside it, so two
  // entries naming one file end as the later one, as when run in order.
  // Jobs finish or stop at their next chunk, so the wait ends.
  void wait_for_turn(const std::filesystem::path& rel) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      if (first_failed_.load() != kNoFailure) return true;
      if (in_flight_.size() >= limit_) return false;
      for (const auto& [index, path] : in_flight_)
        if (nested_or_same(path, rel)) return false;
      return true;
    });
  }

  void add_folder() {
    std::lock_guard lock(mutex_);
    ++summary_.folders;
  }

  void start(FileJob job) {
    if (!pool_) {
      run(job);
      return;
    }
    auto shared = std::make_shared<FileJob>(std::move(job));
    {
      std::lock_guard lock(mutex_);
      in_flight_.emplace(shared->index, shared->rel);
    }
    auto queued = pool_->submit([this, shared] { run(*shared); });
    if (!queued) run(*shared);  // cannot happen while slots are counted; never lose the entry
  }

  // Joins the workers; then the first failure in directory order, or what was written.
  std::expected<ExtractSummary, ArchiveError> finish() {
    if (pool_) pool_->shutdown();
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(std::move(*failure_));
    return summary_;
  }

 private:
  bool stopped(std::uint64_t index) const { return first_failed_.load() < index; }

  // Under mutex_.
  void record_failure(std::uint64_t index, ArchiveError error) {
    if (index >= first_failed_.load()) return;
    failure_ = std::move(error);
    first_failed_.store(index);
  }

  void run(FileJob& job) {
    std::expected<std::uint64_t, ArchiveError> written = std::unexpected(ArchiveError::io(std::string(kStopped)));
    if (!stopped(job.index)) {
      try {
        written = write(job);
      } catch (const std::exception& e) {
        written = std::unexpected(ArchiveError::io(fmt::format(kUnexpected, job.name, e.what())));
      }
    }
    job.stream.reset();  // the decoder's memory goes before the slot frees
    {
      std::lock_guard lock(mutex_);
      in_flight_.erase(job.index);
      if (written) {
        ++summary_.files;
        summary_.bytes_written += *written;
      } else {
        record_failure(job.index, std::move(written.error()));
      }
    }
    changed_.notify_all();
  }

  std::expected<std::uint64_t, ArchiveError> write(FileJob& job) {
    auto file = fs::open_beneath_for_writing(root_, job.rel, fs::WriteDisposition::Replace, job.mode);
    if (!file) return std::unexpected(from_confine(file.error(), job.name));
    const ChunkSink sink = [&](std::span<const std::uint8_t> chunk) -> std::expected<void, ArchiveError> {
      if (stopped(job.index)) return std::unexpected(ArchiveError::io(std::string(kStopped)));
      return write_all(file->get(), chunk, job.name);
    };
    auto copied = copy_within_budget(*job.stream, sink, budget_, job.ratio_limit, job.judged_from);
    if (!copied) return copied;
    auto closed = file->close();
    if (!closed) return std::unexpected(ArchiveError::io(fmt::format(kWriteFailed, job.name, closed.error().message())));
    return copied;
  }

  const std::filesystem::path& root_;
  ArchiveBudget& budget_;
  std::size_t limit_ = 1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, std::filesystem::path> in_flight_;  // entry index -> its path
  std::atomic<std::uint64_t> first_failed_{kNoFailure};       // written under mutex_, read anywhere
  std::optional<ArchiveError> failure_;
  ExtractSummary summary_;
  std::optional<concurrency::WorkerPool> pool_;  // last: joined before the rest goes
};

// What every entry goes through on the walking thread before its data is
// touched: count, path, declared sizes, link policy. `written_before` stands
// for what the earlier entries will have written.
std::expected<std::filesystem::path, ArchiveError> admit_entry(const ZipEntry& entry, ArchiveBudget& budget,
                                                               const LinkPolicy& links, std::uint64_t written_before) {
  auto counted = count_archive_entry(*budget.counters, budget.max_file_entries);
  if (!counted) return std::unexpected(counted.error());
  auto rel = normalize_archive_path(entry.name);
  if (!rel) return std::unexpected(ArchiveError::zip_slip(entry.name));
  auto declared =
      check_archive_entry(budget, entry.name, entry.uncompressed_size, entry.compressed_size, written_before);
  if (!declared) return std::unexpected(declared.error());
  if (entry.is_symlink() && links.action == LinkPolicy::Action::Refuse)
    return std::unexpected(links.refusal ? links.refusal(entry.name) : ArchiveError::dangerous_link(entry.name));
  return std::move(*rel);
}

std::expected<ExtractSummary, ArchiveError> extract_entries(ZipReader& reader, const std::filesystem::path& target,
                                                            ArchiveBudget& budget, const LinkPolicy& links,
                                                            std::size_t workers, bool from_open_reader) {
  auto root = canonicalize_or_create_dir(target);
  if (!root) return std::unexpected(ArchiveError::io(root.error()));
  EntryWriters writers(*root, budget, workers);
  // A finished entry has written exactly its declared size (a stream hands on
  // no more and fails on less) from its compressed bytes, so the entries
  // before this one are counted by their declared sizes: the totals as they
  // stand when entries run in order, however many run at once.
  ArchiveCounters::Totals before = budget.counters->snapshot();
  for (std::uint64_t index = 0; !writers.failed(); ++index) {
    auto next = reader.next_entry();
    if (!next) {
      writers.fail(index, next.error());
      break;
    }
    if (!*next) break;
    const ZipEntry& entry = **next;
    auto rel = admit_entry(entry, budget, links, before.total_uncompressed);
    if (!rel) {
      writers.fail(index, rel.error());
      break;
    }
    writers.wait_for_turn(*rel);
    if (writers.failed()) break;
    if (is_folder(entry)) {
      auto made = fs::create_directories_beneath(*root, *rel, kFolderMode);
      if (!made) {
        writers.fail(index, from_confine(made.error(), entry.name));
        break;
      }
      writers.add_folder();
      continue;
    }
    auto stream = reader.open_entry(entry);
    if (!stream) {
      writers.fail(index, from_open_reader ? corrupt_entry(stream.error()) : stream.error());
      break;
    }
    std::optional<ArchiveCounters::Totals> judged_from;
    if (from_open_reader) judged_from = before;
    before.total_uncompressed = saturating_add(before.total_uncompressed, entry.uncompressed_size);
    before.total_compressed = saturating_add(before.total_compressed, entry.compressed_size);
    writers.start(FileJob{index, entry.name, std::move(*rel), entry.is_symlink() ? kFileMode : file_mode_of(entry),
                          entry_ratio_limit(budget.max_compression_ratio, entry.name), std::move(*stream),
                          judged_from});
  }
  return writers.finish();
}

}  // namespace

std::expected<ExtractSummary, ArchiveError> extract_zip(const std::filesystem::path& archive,
                                                        const std::filesystem::path& target, ArchiveBudget& budget,
                                                        const LinkPolicy& links) {
  auto root = canonicalize_or_create_dir(target);
  if (!root) return std::unexpected(ArchiveError::io(root.error()));
  auto reader = ZipReader::open(archive);
  if (!reader) return std::unexpected(reader.error());
  return extract_entries(*reader, *root, budget, links, 0, false);
}

std::expected<ExtractSummary, ArchiveError> extract_zip(ZipReader& reader, const std::filesystem::path& target,
                                                        ArchiveBudget& budget, const LinkPolicy& links,
                                                        const ExtractOptions& options) {
  return extract_entries(reader, target, budget, links, options.workers, true);
}

}  // namespace dravik::core::archive
