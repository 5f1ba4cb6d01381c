/*
 * Takes one host sample per call and keeps the latest ones in a rolling list. The reader is
 * created by the first call and reused afterwards, and reading, timestamp and append all happen
 * under one lock, so the list follows the order of the readings. Callers get copies, which later
 * samples do not alter.
 */
#include "server/stats/stats_sampler.hpp"

namespace dravik::server::stats {

std::int64_t unix_millis(std::chrono::system_clock::time_point time) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // A time 1500 ms before the epoch gives 0, not -1500.
  return millis < 0 ? 0 : static_cast<std::int64_t>(millis);
}

StatsSampler::StatsSampler(StatsSamplerOptions options) : options_(std::move(options)) {}

StatsSample StatsSampler::take_sample(const std::optional<process::TpsSnapshot>& selected,
                                      const std::filesystem::path& data_dir) {
  std::error_code ignored;
  // Resolved before the lock is taken. On failure the result is empty, and the path as given is
  // used below.
  const std::filesystem::path folder = std::filesystem::absolute(data_dir, ignored);
  std::lock_guard lock(mutex_);
  if (!reader_) {
    reader_.emplace(options_.host);
    // One slot beyond the limit, because a sample is pushed before the oldest is erased; the list
    // peaks at 61 and does not reallocate.
    history_.reserve(kHistoryLength + 1);
  }
  const HostReading reading = reader_->refresh(folder.empty() ? data_dir : folder);

  StatsSample sample;
  sample.system_cpu_load = load_percent(reading.system_cpu_percent);
  sample.process_cpu_load = load_percent(reading.process_cpu_percent);
  sample.max_memory_bytes = reading.memory.total_bytes;
  // The figures are unsigned, so a total below the available amount would wrap to a huge number;
  // it gives 0 instead.
  sample.used_memory_bytes = reading.memory.total_bytes >= reading.memory.available_bytes
                                 ? reading.memory.total_bytes - reading.memory.available_bytes
                                 : 0;
  sample.total_disk_bytes = reading.disk.total_bytes;
  sample.free_disk_bytes = reading.disk.available_bytes;
  // The clock runs with the mutex held, so a supplied one must not call back into this sampler.
  sample.timestamp = unix_millis(options_.clock ? options_.clock() : std::chrono::system_clock::now());
  if (selected) {
    sample.tps = selected->current_tps;
    sample.mspt = selected->current_mspt;
    sample.ping_latency_ms = selected->probe_latency_ms;
  }

  history_.push_back(sample);
  if (history_.size() > kHistoryLength) history_.erase(history_.begin());
  return sample;
}

std::vector<StatsSample> StatsSampler::history() const {
  std::lock_guard lock(mutex_);
  return history_;
}

}  // namespace dravik::server::stats
