#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>

#include "core/fs/file_identity.hpp"

namespace dravik::core::fs {

// Owns one open file descriptor; closes it when dropped.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd();
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  // Closes now and reports the error close() gives (a late write failure on some file systems).
  std::expected<void, std::error_code> close();

 private:
  int fd_ = -1;
};

struct ConfineError {
  std::string message;       // a sentence for the user
  int errno_value = 0;       // the system's error number, 0 when refused before any call
  bool escapes = false;      // true when the path would leave the root (or a link could lead out)
  bool refused = false;      // a limit of ours, not a failure of the system: the message says which
  bool at_root = false;      // the root itself could not be opened (gone, say): the message names no path
};

// An entry of a folder that is open already: looked up in that very folder,
// wherever its path leads by now. A name that is no plain name of the folder
// (empty, ".", "..", holding "/") is refused as leaving it, one holding a NUL
// as such a path is.
struct FolderEntry {
  int folder = -1;    // a descriptor of the folder (one open with O_PATH will do)
  std::string name;   // the entry's name in it
  std::string shown;  // its path beneath the root, as messages name it
};

// What to do when the file to write exists already.
enum class WriteDisposition {
  CreateNew,  // fail with EEXIST
  Replace,    // remove the existing entry (never following it) and create a fresh file
};

// Every path that comes from outside input is opened through these so that no
// symbolic link on disk can lead outside `root`. `rel` must be relative and
// free of ".." components (checked again here). Links that stay beneath the
// root are followed; links that would leave it are refused.
//
// The kernel does the confinement (openat2 with RESOLVE_BENEATH); where that
// call does not exist, the deepest existing ancestor is canonicalised and
// checked against the canonical root before the open.

// Opens a regular file beneath root for reading.
std::expected<OwnedFd, ConfineError> open_beneath_for_reading(const std::filesystem::path& root,
                                                              const std::filesystem::path& rel);

// Opens a regular file beneath root for writing, creating missing parent
// folders (mode 0755 before umask) one confined step at a time. The final
// component is never followed if it is a link. A name on the way that is no
// folder is ENOTDIR naming it.
std::expected<OwnedFd, ConfineError> open_beneath_for_writing(const std::filesystem::path& root,
                                                              const std::filesystem::path& rel,
                                                              WriteDisposition disposition,
                                                              mode_t mode = 0644);

// Creates `rel` and its missing parents beneath root; an existing folder is
// fine, a name on the way that is no folder is ENOTDIR naming it.
std::expected<void, ConfineError> create_directories_beneath(const std::filesystem::path& root,
                                                             const std::filesystem::path& rel,
                                                             mode_t mode = 0755);

// The same, and answers a descriptor of the folder (O_PATH): entries made,
// renamed and removed through it stay in that folder even once its path was
// made to lead elsewhere.
std::expected<OwnedFd, ConfineError> open_directories_beneath(const std::filesystem::path& root,
                                                              const std::filesystem::path& rel,
                                                              mode_t mode = 0755);

// Creates the regular file `entry` as open_beneath_for_writing does its last
// component: never following a link there.
std::expected<OwnedFd, ConfineError> create_file_in(const FolderEntry& entry, WriteDisposition disposition,
                                                    mode_t mode = 0644);

// Creates the one folder `rel` beneath root, its parent resolved beneath the
// root: anything already there, a link included, is EEXIST and stays as it was.
std::expected<void, ConfineError> create_directory_beneath(const std::filesystem::path& root,
                                                           const std::filesystem::path& rel, mode_t mode = 0755);

// Metadata of what `rel` names beneath root, following links that stay
// beneath it ("" is the root itself).
std::expected<struct stat, ConfineError> stat_beneath(const std::filesystem::path& root,
                                                      const std::filesystem::path& rel);

// Metadata of the entry `rel` names beneath root: its parent is resolved
// beneath the root, its last component is never followed (a link's own).
std::expected<struct stat, ConfineError> lstat_beneath(const std::filesystem::path& root,
                                                       const std::filesystem::path& rel);

// Opens the folder `rel` beneath root for reading its entries.
std::expected<OwnedFd, ConfineError> open_directory_beneath(const std::filesystem::path& root,
                                                            const std::filesystem::path& rel);

// Renames `from` to `to`, both beneath root. The parents are resolved beneath
// the root; the last components are the entries themselves, never followed.
// CreateNew refuses an existing `to` (EEXIST); Replace replaces it as
// rename(2) does. With `only` given, `from` is renamed only while its name
// still holds that regular file as it was: anything else there, or nothing,
// is ESTALE and stays (a swap in the instant between the check and the
// rename cannot be seen). What stands at `to` in the way (a folder, a folder
// that is not empty, something that is no folder for a folder) and a move
// across file systems (EXDEV) are named in the message.
std::expected<void, ConfineError> rename_beneath(const std::filesystem::path& root, const std::filesystem::path& from,
                                                 const std::filesystem::path& to, WriteDisposition disposition,
                                                 std::optional<FileIdentity> only = std::nullopt);

// rename_beneath for two entries of folders open already.
std::expected<void, ConfineError> rename_entry(const FolderEntry& from, const FolderEntry& to,
                                               WriteDisposition disposition,
                                               std::optional<FileIdentity> only = std::nullopt);

// Removes the entry `rel` beneath root only while it is the regular file
// `file` as it was, never a folder; whatever else its name holds stays.
// Succeeds once that file is no longer under the name (removed now, or gone
// before).
std::expected<void, ConfineError> remove_file_beneath_if(const std::filesystem::path& root,
                                                         const std::filesystem::path& rel, const FileIdentity& file);

// remove_file_beneath_if for an entry of a folder open already.
std::expected<void, ConfineError> remove_entry_if(const FolderEntry& entry, const FileIdentity& file);

// Folders nested deeper than this below the one removed are refused (ELOOP).
inline constexpr std::size_t kMaxRemoveDepth = 4096;

// Removes `rel` beneath root: a file or link itself, or a folder with all it
// holds. Links met inside are removed, never followed, and no other mount is
// entered: a mount point inside stays whole with the folders holding it, the
// rest goes, and the answer is EBUSY naming the mount points; a folder `rel`
// that is itself a mount point is EBUSY before anything is removed. What was
// removed before a failure stays removed. Once `stop` is requested it ends
// before the next entry with ECANCELED ("Stopped removing …").
std::expected<void, ConfineError> remove_beneath(const std::filesystem::path& root, const std::filesystem::path& rel,
                                                 std::stop_token stop = {});

// The canonical path `rel` designates beneath root: the canonical path of its
// deepest existing ancestor, which must stay under the canonical root, joined
// with the components that do not exist yet (nor can, below a file). A
// dangling link on the way is refused, since where it leads cannot be
// checked; a link that leads in a loop is ELOOP.
std::expected<std::filesystem::path, ConfineError> resolve_beneath(const std::filesystem::path& root,
                                                                   const std::filesystem::path& rel);

namespace detail {
// Tests use this to run the canonical-check path on kernels that have openat2.
void force_openat2_fallback(bool on);
}  // namespace detail

}  // namespace dravik::core::fs
