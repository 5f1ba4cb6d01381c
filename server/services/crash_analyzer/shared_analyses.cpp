/*
 * Lets overlapping calls for one key share an analysis: the first registers a future and does the
 * work, later ones wait for it up to a limit and otherwise do the work themselves. The mutex
 * guards the map alone and is released before any waiting or analysing.
 */
#include "server/services/crash_analyzer/shared_analyses.hpp"

#include <exception>
#include <optional>

namespace dravik::server::services::crash_analyzer {

CrashAnalysis SharedAnalyses::run(std::string_view key, const std::function<CrashAnalysis()>& analyze) {
  std::promise<CrashAnalysis> result;
  std::optional<std::shared_future<CrashAnalysis>> joined;
  {
    std::lock_guard lock(mutex_);
    if (auto found = running_.find(key); found != running_.end()) {
      // A copy of the shared future, which stays usable after the entry is erased.
      joined = found->second.result;
      ++found->second.joined;
    } else {
      running_.emplace(std::string(key), Run{result.get_future().share()});
    }
  }
  if (joined) {
    if (joined->wait_for(join_limit_) == std::future_status::ready) {
      try {
        return joined->get();
      } catch (...) {
        // The run it joined failed: this caller tries on its own.
      }
    }
    return analyze();
  }
  // Whatever happens, the entry goes and the joiners get an answer.
  auto finish = [&] {
    std::lock_guard lock(mutex_);
    running_.erase(running_.find(key));
  };
  try {
    CrashAnalysis analysis = analyze();
    // Erased before the result is set, so a caller arriving later starts a fresh run.
    finish();
    result.set_value(analysis);
    return analysis;
  } catch (...) {
    finish();
    result.set_exception(std::current_exception());
    throw;
  }
}

std::size_t SharedAnalyses::joined(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto found = running_.find(key);
  return found == running_.end() ? 0 : found->second.joined;
}

}  // namespace dravik::server::services::crash_analyzer
