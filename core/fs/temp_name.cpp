/*
 * Makes and recognises temporary names, and creates files under them, drawing a new name when one
 * is taken.
 */
#include "core/fs/temp_name.hpp"

#include <fcntl.h>

#include <cerrno>

#include "core/util/uuid.hpp"

namespace dravik::core::fs {
namespace {

// A UUID made again after a clash: with 122 random bits, one is already a wonder.
constexpr int kCreateAttempts = 3;

}  // namespace

std::string new_temporary_name() { return std::string(kTempPrefix) + util::uuid_v4(); }

bool is_temporary_name(std::string_view name) {
  return name.starts_with(kTempPrefix) && util::is_uuid_v4(name.substr(kTempPrefix.size()));
}

std::expected<NewTemporary, std::error_code> create_temporary(const std::filesystem::path& folder) {
  for (int attempt = 1;; ++attempt) {
    auto path = folder / new_temporary_name();
    // O_EXCL makes the call fail with EEXIST when anything already has the name, so an existing
    // file is never opened.
    OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid()) return NewTemporary{std::move(fd), std::move(path)};
    // Only a clash is retried; another error, or the third clash, goes to the caller.
    if (errno != EEXIST || attempt == kCreateAttempts) {
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
  }
}

}  // namespace dravik::core::fs
