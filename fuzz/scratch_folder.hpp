#pragma once

// The folder a fuzz target writes in: one per process, made on first use and
// removed with all it holds by the destructor of that one object. libFuzzer
// ends a run that found nothing with exit(), which runs it; an atexit
// handler registered while the object is being made would run after it,
// with the path already gone. A crash or a timeout ends the process without
// it: what the finding wrote stays beside the input that made it.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz/fuzz_check.hpp"

namespace dravik::fuzz {

class ScratchFolder {
 public:
  // A new folder "<prefix>XXXXXX" in `base`: the system's temporary folder
  // (TMPDIR, else /tmp) unless a target needs another.
  explicit ScratchFolder(std::string_view prefix,
                         const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    check(::mkdtemp(pattern.data()) != nullptr, "a scratch folder can be made");
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace dravik::fuzz
