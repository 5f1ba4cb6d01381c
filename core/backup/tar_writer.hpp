#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "core/backup/lz4_frame_writer.hpp"

namespace dravik::core::backup {

// Writes a GNU tar stream of regular files and symbolic links into an LZ4 frame.
class TarWriter {
 public:
  explicit TarWriter(Lz4FrameWriter& frame) : frame_(frame) {}

  enum class Added { Written, Skipped };

  // Adds the open file `fd` under `name` with the size, time and mode (its
  // permission bits only) of its header. Exactly `size` bytes go in: a file that grew meanwhile is cut, one
  // that shrank is padded with zeros; both are logged. A name the restore
  // would refuse (a ".." component, which backslashes can make) is skipped,
  // for the caller to say so. `label` names the file in messages.
  std::expected<Added, IoError> add_file(int fd, std::string_view name, std::uint64_t size, std::int64_t mtime,
                                         std::uint32_t mode, std::string_view label);

  // Adds a symbolic link `name` whose text is `target`, kept byte for byte.
  // A name the restore would refuse is skipped, as add_file does.
  std::expected<Added, IoError> add_symlink(std::string_view name, std::string_view target, std::int64_t mtime);

  // The two zero records that end the tar stream, then the frame's end.
  std::expected<void, IoError> finish();

 private:
  std::expected<void, IoError> zeros(std::uint64_t count);
  std::expected<std::uint64_t, IoError> copy(int fd, std::uint64_t size, std::string_view label);

  Lz4FrameWriter& frame_;
};

}  // namespace dravik::core::backup
