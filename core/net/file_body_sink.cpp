/*
 * Writes a body to a uniquely named temporary file and renames it onto the destination once
 * complete. create() opens the file and hands it to the sink, store() and clear() fill and empty
 * it, and commit() flushes, closes and renames. file_ is null once closed, and committed_ tells
 * the destructor whether the temporary file still has to be removed.
 */
#include "core/net/file_body_sink.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

namespace dravik::core::net {
namespace {

// Bounds the retries when a generated name already exists; any other open error ends create() at
// once.
constexpr int kNameAttempts = 8;
constexpr mode_t kFileMode = 0666;  // narrowed by the umask

std::string last_error() { return std::strerror(errno); }

HttpError file_error(const std::filesystem::path& path, std::string_view what,
                     std::string_view reason) {
  return HttpError{
      HttpErrorKind::FileIo, {}, fmt::format("Could not {} {}: {}.", what, path.string(), reason)};
}

// A hidden name beside the destination that no other writer uses.
std::filesystem::path temporary_name(const std::filesystem::path& destination,
                                     std::random_device& random) {
  // Two draws form the halves of a 64-bit tag, printed as 16 hex digits: halves 1 and 2 for a.zip
  // give .a.zip.part-0000000100000002.
  const std::uint64_t tag = (std::uint64_t{random()} << 32) | random();
  return destination.parent_path() /
         fmt::format(".{}.part-{:016x}", destination.filename().string(), tag);
}

}  // namespace

std::expected<std::unique_ptr<FileBodySink>, HttpError> FileBodySink::create(
    const std::filesystem::path& destination, std::uint64_t cap) {
  if (!destination.has_filename()) {
    return std::unexpected(file_error(destination, "download to", "it is not a file name"));
  }
  try {
    std::random_device random;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      std::filesystem::path temporary = temporary_name(destination, random);
      // O_EXCL makes the open fail with EEXIST when the name exists, so another writer's file is
      // never opened; the loop then tries a new name.
      const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
      if (fd < 0 && errno == EEXIST) {
        continue;
      }
      if (fd < 0) {
        return std::unexpected(file_error(temporary, "create", last_error()));
      }
      std::FILE* file = ::fdopen(fd, "wb");
      if (file == nullptr) {
        // Saved first because close and unlink may overwrite errno.
        const std::string reason = last_error();
        ::close(fd);
        ::unlink(temporary.c_str());
        return std::unexpected(file_error(temporary, "open", reason));
      }
      return std::unique_ptr<FileBodySink>(
          new FileBodySink(destination, std::move(temporary), file, cap));
    }
    return std::unexpected(file_error(destination, "find a temporary name for", "all taken"));
  } catch (const std::exception& error) {
    return std::unexpected(file_error(destination, "prepare", error.what()));
  }
}

FileBodySink::FileBodySink(std::filesystem::path destination, std::filesystem::path temporary,
                           std::FILE* file, std::uint64_t cap)
    : BodySink(cap),
      destination_(std::move(destination)),
      temporary_(std::move(temporary)),
      file_(file) {}

FileBodySink::~FileBodySink() {
  if (!committed_) {
    discard();
  }
}

void FileBodySink::discard() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  // The error_code overload reports failure without throwing, which matters because the destructor
  // calls this.
  std::error_code ignored;
  std::filesystem::remove(temporary_, ignored);
}

bool FileBodySink::store(std::string_view bytes) {
  // Needs file_ open, so no bytes may arrive after commit(). Because stdio buffers, a full disk
  // may show only at a later write or flush.
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    set_store_error(fmt::format("Could not write {}: {}.", temporary_.string(), last_error()));
    return false;
  }
  return true;
}

bool FileBodySink::clear() {
  // The flush comes first, or buffered bytes could reach the file after it was emptied. Truncating
  // does not move the file position, so without the seek a new body after 500 old bytes would
  // start at offset 500.
  if (std::fflush(file_) != 0 || ::ftruncate(::fileno(file_), 0) != 0 ||
      std::fseek(file_, 0, SEEK_SET) != 0) {
    set_store_error(fmt::format("Could not truncate {}: {}.", temporary_.string(), last_error()));
    return false;
  }
  return true;
}

std::expected<void, HttpError> FileBodySink::commit() {
  if (file_ == nullptr) {
    return std::unexpected(file_error(temporary_, "finish", "it is already closed"));
  }
  // Flushed to disk before the rename so a crash never leaves a short file
  // under the final name.
  const bool written = std::fflush(file_) == 0 && ::fsync(::fileno(file_)) == 0;
  const std::string write_reason = written ? std::string() : last_error();
  const bool closed = std::fclose(file_) == 0;
  // fclose ends the stream even when it fails, so the pointer is cleared before any return to keep
  // discard() from closing it twice.
  file_ = nullptr;
  if (!written || !closed) {
    return std::unexpected(file_error(temporary_, "finish", written ? last_error() : write_reason));
  }
  std::error_code error;
  std::filesystem::rename(temporary_, destination_, error);
  if (error) {
    return std::unexpected(file_error(destination_, "move the download to", error.message()));
  }
  // Set only after the rename succeeds, so every earlier failure leaves the removal to the
  // destructor.
  committed_ = true;
  return {};
}

}  // namespace dravik::core::net
