/*
 * Leaves the check for an existing target to the kernel, which makes it and the rename one atomic
 * step.
 */
#include "core/fs/rename_no_replace.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

namespace dravik::core::fs {

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return {errno, std::generic_category()};
}

}  // namespace dravik::core::fs
