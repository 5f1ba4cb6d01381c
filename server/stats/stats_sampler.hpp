#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "server/process/tps_tracker.hpp"
#include "server/stats/host_reader.hpp"
#include "server/stats/stats_sample.hpp"

namespace dravik::server::stats {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct StatsSamplerOptions {
  HostReaderOptions host;
  WallClock clock;  // system_clock::now when empty
};

// The one host sampler of the process: there is no background sampling,
// every statistics request takes one sample and reads the rolling history.
// One lock serialises samples, so processor load is measured over the time
// since the previous request from any caller. Nothing is read before the
// first sample; the history lives in memory only.
class StatsSampler {
 public:
  static constexpr std::size_t kHistoryLength = 60;

  explicit StatsSampler(StatsSamplerOptions options = {});
  StatsSampler(const StatsSampler&) = delete;
  StatsSampler& operator=(const StatsSampler&) = delete;

  // Reads the host, appends the sample (dropping the oldest beyond 60) and
  // returns it. `selected` supplies the sample's TPS, MSPT and ping.
  StatsSample take_sample(const std::optional<process::TpsSnapshot>& selected,
                          const std::filesystem::path& data_dir);
  // Oldest first.
  std::vector<StatsSample> history() const;

 private:
  StatsSamplerOptions options_;
  mutable std::mutex mutex_;
  std::optional<HostReader> reader_;  // made by the first sample
  std::vector<StatsSample> history_;
};

// Whole milliseconds since the Unix epoch, truncated; 0 before the epoch.
std::int64_t unix_millis(std::chrono::system_clock::time_point time);

}  // namespace dravik::server::stats
