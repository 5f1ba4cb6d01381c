#pragma once

// Fuzz inputs that a reader takes as a file: the bytes in a memfd, never on disk.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "core/fs/confined_path.hpp"
#include "fuzz/fuzz_check.hpp"

namespace dravik::fuzz {

inline core::fs::OwnedFd memfd_with(const std::uint8_t* data, std::size_t size) {
  core::fs::OwnedFd fd(memfd_create("fuzz-input", MFD_CLOEXEC));
  check(fd.valid(), "a memfd can be made");
  for (std::size_t written = 0; written < size;) {
    const ssize_t n = write(fd.get(), data + written, size - written);
    check(n > 0, "the memfd takes the input");
    written += static_cast<std::size_t>(n);
  }
  return fd;
}

}  // namespace dravik::fuzz
