#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/archive/archive_error.hpp"
#include "core/archive/zip_reader.hpp"
#include "core/fs/confined_path.hpp"

namespace dravik::core::metadata {

// A ZIP archive read for its metadata: its whole central directory is checked
// once at open, then entries are looked up by name and read only as far as
// a cap, never whole.
class JarArchive {
 public:
  static std::expected<JarArchive, archive::ArchiveError> open(fs::OwnedFd fd, std::string_view name);

  // The first entry of exactly this name that can be opened (an entry the
  // reader refuses, such as an encrypted one, counts as absent).
  std::optional<archive::ZipEntry> find(std::string_view name);

  // Up to `cap` bytes from the start of the entry. Error: the reader's sentence
  // (a corrupt stream, or output passing the entry's declared size).
  // `partial`, when given, receives what was read before a failure.
  std::expected<std::string, std::string> read_prefix(const archive::ZipEntry& entry, std::size_t cap,
                                                      std::string* partial = nullptr);

  archive::ZipReader& reader() { return reader_; }

 private:
  explicit JarArchive(archive::ZipReader reader) : reader_(std::move(reader)) {}

  archive::ZipReader reader_;
};

// Up to `cap` bytes from the start of a stream; error: the reader's sentence.
std::expected<std::string, std::string> read_stream_prefix(archive::ZipEntryStream& stream, std::size_t cap,
                                                           std::string* partial = nullptr);

}  // namespace dravik::core::metadata
