#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "core/fs/confined_path.hpp"
#include "core/fs/temp_name.hpp"

namespace dravik::core::fs {

struct TempFileWriteError {
  std::string message;  // a sentence for the user
};

// A folder beneath a root, opened once for the temporary files made in it:
// they are made, renamed into place and removed in that very folder, also
// after its path was made to lead elsewhere (the folder moved, or swapped
// for a link), so none is left behind and none is put anywhere else. Shared
// by the files made in it: many of them hold one descriptor between them.
struct TempFolder {
  OwnedFd fd;
  std::filesystem::path rel;  // beneath the root, as messages name it

  // Opens `folder` beneath `root` (confined as core::fs does), making it and
  // its missing parents with `mode` (before the umask).
  static std::expected<std::shared_ptr<const TempFolder>, ConfineError> open(const std::filesystem::path& root,
                                                                             const std::filesystem::path& folder,
                                                                             mode_t mode = 0755);
  FolderEntry entry(const std::filesystem::path& name) const;
};

// A file removed when the object goes away unless it was kept (`release`)
// or renamed into place (`rename_into`). A file made beneath a root (whose
// folder others may write in) is removed only while its name still holds it.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile();
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates an empty file readable only by this user under `folder`, its
  // name `prefix` and six random characters.
  static std::expected<TempFile, std::string> create(const std::filesystem::path& folder,
                                                     std::string_view prefix = kTempPrefix);
  // Creates an empty file named `prefix` and a random UUID in `folder`, so
  // it can be renamed into place there.
  static std::expected<TempFile, ConfineError> create_in(std::shared_ptr<const TempFolder> folder,
                                                         std::string_view prefix, mode_t mode = 0644);
  // The same in the folder `folder` beneath `root`, opened for this file
  // alone (TempFolder::open, missing folders made).
  static std::expected<TempFile, ConfineError> create_beneath(const std::filesystem::path& root,
                                                              const std::filesystem::path& folder,
                                                              std::string_view prefix, mode_t mode = 0644);

  // Renames the file (made in a TempFolder) to `target`, a name in the same
  // folder given as its path beneath the root, replacing what is there (or,
  // with CreateNew, failing with EEXIST while this object still owns the
  // file); afterwards this object owns nothing. Only the file this object
  // made is renamed: one put under its name since, or none there any more,
  // is ESTALE naming `target`, and this object's claim stays.
  std::expected<void, ConfineError> rename_into(const std::filesystem::path& target,
                                                WriteDisposition disposition = WriteDisposition::Replace);

  // Closes the descriptor once the file is written whole (a late write
  // failure is reported here). The file is still this object's: it is
  // renamed or removed by its name, a file made in a TempFolder only while
  // that name there still holds it. So a file waiting to be put in place
  // holds no descriptor of its own.
  std::expected<void, TempFileWriteError> close();

  const std::filesystem::path& path() const { return path_; }
  // -1 once closed.
  int fd() const { return fd_.get(); }
  // The file as last written (read from the descriptor while it is open):
  // what tells it from any other put under its name since.
  FileIdentity identity() const;
  std::uint64_t size() const { return size_; }
  std::expected<void, TempFileWriteError> append(std::string_view bytes);
  // Gives the file up: it stays on disk and the caller owns it.
  std::filesystem::path release();

 private:
  // Closes the descriptor, keeping what the file was when closed.
  std::expected<void, std::error_code> close_descriptor();
  void remove();

  std::filesystem::path path_;
  // Set for a file made in a TempFolder: path_ is then its path beneath the root.
  std::shared_ptr<const TempFolder> folder_;
  OwnedFd fd_;
  FileIdentity written_;  // as it was closed
  std::uint64_t size_ = 0;
};

}  // namespace dravik::core::fs
