#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "server/services/crash_analyzer/crash_types.hpp"

namespace dravik::server::services::crash_analyzer {

// Analyses of one instance that overlap share one run: a console that
// prints several crash markers in a row asks several times at once, and
// each would read and match the same files again.
class SharedAnalyses {
 public:
  // How long a caller waits for a run it joined before running its own.
  explicit SharedAnalyses(std::chrono::milliseconds join_limit) : join_limit_(join_limit) {}

  // `analyze` runs unless a run for `key` is under way; its result is then
  // everybody's. Blocking.
  CrashAnalysis run(std::string_view key, const std::function<CrashAnalysis()>& analyze);

  // How many callers have joined the run under way for `key` (0 without one).
  std::size_t joined(std::string_view key) const;

 private:
  struct Run {
    std::shared_future<CrashAnalysis> result;
    std::size_t joined = 0;
  };

  const std::chrono::milliseconds join_limit_;
  mutable std::mutex mutex_;
  std::map<std::string, Run, std::less<>> running_;
};

}  // namespace dravik::server::services::crash_analyzer
