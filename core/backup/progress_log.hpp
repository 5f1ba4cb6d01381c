#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace dravik::core::backup {

// The lines a backup run reports, in order. The archive worker holds the lock
// for its whole run and the run reads the lines only once the worker is done.
struct ProgressLog {
  std::mutex mutex;
  std::vector<std::string> lines;
};

}  // namespace dravik::core::backup
