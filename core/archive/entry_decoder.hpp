#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace dravik::core::archive {

// Where an entry's compressed bytes come from; the container reader bounds it to the entry's exact compressed size.
class CompressedSource {
 public:
  virtual ~CompressedSource() = default;
  // Reads up to out.size() bytes; returns 0 at the end of the entry's compressed data. Error: a sentence.
  virtual std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) = 0;
};

// Pulls decompressed bytes of one entry.
class EntryDecoder {
 public:
  virtual ~EntryDecoder() = default;
  // Fills up to out.size() bytes; 0 means the entry's data has ended (stream end reached). Error: a sentence such as "invalid deflate stream".
  virtual std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) = 0;
  // Compressed bytes the decoder has taken from its source so far (the budget's ratio check uses this, never a declared size).
  virtual std::uint64_t compressed_consumed() const = 0;
};

enum class Method : std::uint16_t { Stored = 0, Deflate = 8, Deflate64 = 9, Bzip2 = 12, Lzma = 14, Zstd = 93, Xz = 95 };

// Whether make_entry_decoder knows `method`.
bool has_entry_decoder(std::uint16_t method);

// general_flags: the entry's general-purpose bit flag (bit 1 for LZMA = end-of-stream marker present).
// uncompressed_size: the declared size (LZMA without EOS marker needs it to know where to stop).
// Unsupported method -> error "unsupported compression method {n}".
std::expected<std::unique_ptr<EntryDecoder>, std::string> make_entry_decoder(std::uint16_t method, std::uint16_t general_flags, std::uint64_t uncompressed_size, CompressedSource& source);

}  // namespace dravik::core::archive
