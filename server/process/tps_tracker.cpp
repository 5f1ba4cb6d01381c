/*
 * Collects tick statistics from console lines, but only for a short time after a query was
 * announced with note_query_sent. Within that window observe_line parses each line and stores
 * readings, remembering a target rate until the tick time that belongs to it arrives, while
 * is_query_noise recognises the remaining lines of the answer. Query, statistics and demand state
 * each have their own mutex; no method holds two of them at once, and the clock is read before
 * locking.
 */
#include "server/process/tps_tracker.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "core/text/case.hpp"
#include "server/process/tps_query_noise.hpp"

namespace dravik::server::process {
namespace {

constexpr double kDefaultTargetRate = 20.0;
constexpr double kMillisPerSecond = 1000.0;

// For example 19.96 becomes 199.6, rounds to 200 and gives 20.0.
double round_to_tenth(double value) { return std::round(value * 10.0) / 10.0; }

// Latency bands (upper bound exclusive, in ms) and the TPS they suggest.
struct LatencyBand {
  std::uint64_t below_ms;
  double tps;
};
constexpr std::array kLatencyBands{LatencyBand{35, 20.0}, LatencyBand{75, 19.5}, LatencyBand{150, 18.0}};
constexpr double kSlowLatencyTps = 15.0;

// The first band whose bound lies above the latency wins, so the bands must stay in ascending
// order: 34 ms gives 20.0, 35 ms gives 19.5, and 150 ms or more gives 15.0.
double estimate_tps(std::uint64_t latency_ms) {
  for (const auto& band : kLatencyBands) {
    if (latency_ms < band.below_ms) return band.tps;
  }
  return kSlowLatencyTps;
}

// Forge learnt "tick query" with 1.20.3; these versions and later use it.
constexpr std::array<std::string_view, 7> kTickQueryVersions{"1.20.3", "1.20.4", "1.20.5", "1.20.6",
                                                             "1.21",   "1.22",   "26."};
constexpr std::string_view kForgeQuery = "forge tps";
constexpr std::string_view kTickQuery = "tick query";

}  // namespace

TpsTracker::TpsTracker(TpsTrackerOptions options) : options_(std::move(options)) {}
TpsTracker::~TpsTracker() = default;

std::shared_ptr<TpsTracker> new_tps_tracker(TpsTrackerOptions options) {
  return std::make_shared<TpsTracker>(std::move(options));
}

std::chrono::steady_clock::time_point TpsTracker::now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

void TpsTracker::note_query_sent(std::string_view command) {
  const auto until = now() + options_.query_window;
  std::lock_guard lock(query_mutex_);
  query_until_ = until;
  query_command_ = std::string(command);
  // Drops a rate left by an earlier answer whose second line never came, so it cannot be paired
  // with the new answer.
  target_rate_.reset();
}

std::optional<std::string> TpsTracker::open_query() const {
  const auto current = now();
  std::lock_guard lock(query_mutex_);
  // The end is exclusive. Answers do not close the window; only time does, and a new query moves
  // its end.
  if (!query_until_ || current >= *query_until_) return std::nullopt;
  return query_command_;
}

bool TpsTracker::query_window_open() const { return open_query().has_value(); }

bool TpsTracker::observe_line(std::string_view line) {
  if (!query_window_open()) return false;
  if (is_chat_message(tps_console_message(line))) return false;
  TpsLineReading reading = parser_.parse(line);
  if (reading.target_rate) {
    std::lock_guard lock(query_mutex_);
    target_rate_ = reading.target_rate;
    // A target rate is no reading, so the line is not claimed here; is_query_noise recognises it
    // by its opening words.
    return false;
  }
  if (!reading.has_value()) return false;
  if (reading.tps_from_mspt) reading.tps = tps_from_mspt(*reading.mspt);
  record_sample(reading.tps, reading.mspt);
  return true;
}

// A tick of 80 ms allows 1000 / 80 = 12.5 ticks per second, which is the result for a target of
// 20. A tick of 3.2 ms would allow 312.5, so the target limits it to 20. At 0 ms the target is
// used, which avoids the division.
double TpsTracker::tps_from_mspt(double mspt) {
  double target = kDefaultTargetRate;
  {
    std::lock_guard lock(query_mutex_);
    if (target_rate_) target = *target_rate_;
    // The rate serves one answer only; a tick time without a rate line before it falls back to the
    // default of 20.
    target_rate_.reset();
  }
  const double achievable = mspt > 0 ? kMillisPerSecond / mspt : target;
  return std::clamp(std::min(target, achievable), 0.0, kMaxTps);
}

bool TpsTracker::is_query_noise(std::string_view line) const {
  const auto command = open_query();
  if (!command) return false;
  return is_tps_answer_noise(tps_console_message(line), *command);
}

// The caller must hold stats_mutex_. The oldest values are dropped first.
void TpsTracker::append_locked(std::deque<double>& history, double value) {
  history.push_back(value);
  while (history.size() > kHistoryLength) history.pop_front();
}

// The two values are independent: a missing one leaves its current value and history as they were.
void TpsTracker::record_sample(std::optional<double> tps, std::optional<double> mspt) {
  std::lock_guard lock(stats_mutex_);
  if (tps) {
    current_tps_ = round_to_tenth(*tps);
    append_locked(tps_history_, *current_tps_);
  }
  if (mspt) {
    current_mspt_ = round_to_tenth(*mspt);
    append_locked(mspt_history_, *current_mspt_);
  }
}

void TpsTracker::record_probe_latency(std::uint64_t ms) {
  std::lock_guard lock(stats_mutex_);
  probe_latency_ms_ = ms;
  // The estimate itself fills current_tps_, so after a reset at most one is made. Later probes
  // update just the latency, and a parsed reading replaces the estimate.
  if (current_tps_) return;
  current_tps_ = estimate_tps(ms);
  append_locked(tps_history_, *current_tps_);
}

void TpsTracker::mark_demand() {
  const auto until = now() + options_.demand_window;
  std::lock_guard lock(demand_mutex_);
  demand_until_ = until;
}

bool TpsTracker::demand_active() const {
  const auto current = now();
  std::lock_guard lock(demand_mutex_);
  return demand_until_ && current < *demand_until_;
}

// All three values are copied under one lock, so they belong to the same moment.
TpsSnapshot TpsTracker::snapshot() const {
  std::lock_guard lock(stats_mutex_);
  return TpsSnapshot{current_tps_, current_mspt_, probe_latency_ms_};
}

std::vector<double> TpsTracker::tps_history() const {
  std::lock_guard lock(stats_mutex_);
  return {tps_history_.begin(), tps_history_.end()};
}

std::vector<double> TpsTracker::mspt_history() const {
  std::lock_guard lock(stats_mutex_);
  return {mspt_history_.begin(), mspt_history_.end()};
}

// An open query window and a remembered target rate are also left alone.
void TpsTracker::reset() {
  std::lock_guard lock(stats_mutex_);
  current_tps_.reset();
  current_mspt_.reset();
  probe_latency_ms_.reset();
  tps_history_.clear();
  mspt_history_.clear();
}

std::string_view tps_query_command(std::string_view loader_type, std::string_view minecraft_version) {
  if (core::text::ascii_lower(loader_type) != "forge") return kTickQuery;
  // By prefix, "1.21.4" matches "1.21" and gets the tick query, while "1.20.1" matches nothing and
  // gets the Forge one. The returned views point to constants and stay valid.
  const bool knows_tick_query = std::ranges::any_of(
      kTickQueryVersions, [&](std::string_view prefix) { return minecraft_version.starts_with(prefix); });
  return knows_tick_query ? kTickQuery : kForgeQuery;
}

}  // namespace dravik::server::process
