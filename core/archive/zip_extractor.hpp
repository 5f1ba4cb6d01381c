#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/archive/archive_budget.hpp"
#include "core/archive/archive_error.hpp"

namespace dravik::core::archive {

// What to do with a symbolic link entry; each caller picks its own.
struct LinkPolicy {
  enum class Action {
    Refuse,            // fail the extraction
    WriteAsPlainFile,  // write the link's target text as a regular file's content
  };
  Action action = Action::Refuse;
  // Builds the refusal for an entry name; when empty, DangerousLink with the name.
  std::function<ArchiveError(std::string_view entry_name)> refusal;
};

struct ExtractSummary {
  std::uint64_t files = 0;           // regular files written, links written as files included
  std::uint64_t folders = 0;         // folder entries
  std::uint64_t bytes_written = 0;
};

// Unpacks the ZIP archive at `archive` into `target` (created when missing),
// charging every entry and every written chunk to `budget` in the order it
// expects. Files go through the confinement helper, so no link on disk can
// lead a write outside the target; an existing file of the same name is
// replaced, never written through. Files get mode 0644, or 0755 when the
// archive records a Unix mode with any execute bit (both before umask);
// timestamps are not restored. On failure the files written so far stay: the
// caller removes the target folder.
std::expected<ExtractSummary, ArchiveError> extract_zip(const std::filesystem::path& archive,
                                                        const std::filesystem::path& target, ArchiveBudget& budget,
                                                        const LinkPolicy& links);

class ZipReader;

struct ExtractOptions {
  // Threads inflating entries beside the one walking the directory; 0 or 1:
  // everything on the calling thread.
  std::size_t workers = 0;
};

// The same from a reader the caller opened (and whose open failure it
// reported its own way). An entry that cannot be opened (encrypted, an
// unsupported method, a bad local header) fails as Malformed
// "Corrupt archive entry: {}". Entries are counted, named and checked
// against their declared sizes in directory order on the calling thread;
// their data may inflate on `options.workers` threads. The first failure in
// directory order is the one answered, and no entry after it is started.
std::expected<ExtractSummary, ArchiveError> extract_zip(ZipReader& reader, const std::filesystem::path& target,
                                                        ArchiveBudget& budget, const LinkPolicy& links,
                                                        const ExtractOptions& options);

}  // namespace dravik::core::archive
