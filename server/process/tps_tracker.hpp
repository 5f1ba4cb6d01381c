#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/process/tps_line_parser.hpp"

namespace dravik::server::process {

struct TpsSnapshot {
  std::optional<double> current_tps;
  std::optional<double> current_mspt;
  std::optional<std::uint64_t> probe_latency_ms;

  friend bool operator==(const TpsSnapshot&, const TpsSnapshot&) = default;
};

struct TpsTrackerOptions {
  // How long after the panel's own query its answer is expected. Only inside
  // this window are readings taken from console lines and the answer, the
  // query's echo and the game's complaints about it hidden from the console;
  // outside it every line passes untouched, so an administrator sees the
  // errors of their own commands and chat can neither hide lines nor inject
  // readings.
  std::chrono::milliseconds query_window{std::chrono::seconds(3)};
  // How long one statistics request keeps the polling switched on.
  std::chrono::milliseconds demand_window{std::chrono::seconds(15)};
  // Monotonic clock; steady_clock::now when empty.
  std::function<std::chrono::steady_clock::time_point()> now{};
};

// Tick statistics of one server: readings parsed from the answers to the
// panel's tick queries, an estimate from connection latency while no reading
// is known, the hiding of query noise, and the demand window that switches
// the polling on. Thread-safe; the patterns are compiled once (PCRE2, JIT).
class TpsTracker {
 public:
  static constexpr std::size_t kHistoryLength = 60;
  static constexpr double kMaxTps = 20.0;

  explicit TpsTracker(TpsTrackerOptions options = {});
  ~TpsTracker();
  TpsTracker(const TpsTracker&) = delete;
  TpsTracker& operator=(const TpsTracker&) = delete;

  // The poller calls this right BEFORE it writes `command` (e.g. "tick query")
  // to the server, opening the answer window.
  void note_query_sent(std::string_view command);
  bool query_window_open() const;

  // For every console line as received: when the window is open and the line
  // holds a reading, records it and returns true (the console then drops the
  // line). Outside the window always false.
  bool observe_line(std::string_view line);
  // True when the window is open and the line is the query's echo, an answer
  // line without a reading, or the game's complaint about the query.
  bool is_query_noise(std::string_view line) const;

  // Rounds to one decimal and appends to the histories (60 values each).
  void record_sample(std::optional<double> tps, std::optional<double> mspt);
  // Stores the latency; while no TPS is known, derives an estimate from it.
  void record_probe_latency(std::uint64_t ms);

  void mark_demand();
  bool demand_active() const;

  TpsSnapshot snapshot() const;
  std::vector<double> tps_history() const;   // oldest first
  std::vector<double> mspt_history() const;  // oldest first
  // End of a server run: values and histories cleared; demand untouched.
  void reset();

 private:
  std::chrono::steady_clock::time_point now() const;
  // The command of the open query window; none when it is closed.
  std::optional<std::string> open_query() const;
  // Ticks per second from a time per tick and the announced target rate.
  double tps_from_mspt(double mspt);
  void append_locked(std::deque<double>& history, double value);

  const TpsTrackerOptions options_;
  const TpsLineParser parser_;

  mutable std::mutex query_mutex_;
  std::optional<std::chrono::steady_clock::time_point> query_until_;
  std::string query_command_;
  std::optional<double> target_rate_;  // from the answer's first line, for the next

  mutable std::mutex stats_mutex_;
  std::optional<double> current_tps_;
  std::optional<double> current_mspt_;
  std::optional<std::uint64_t> probe_latency_ms_;
  std::deque<double> tps_history_;
  std::deque<double> mspt_history_;

  mutable std::mutex demand_mutex_;
  std::optional<std::chrono::steady_clock::time_point> demand_until_;
};

std::shared_ptr<TpsTracker> new_tps_tracker(TpsTrackerOptions options = {});

// The query a server understands: "forge tps" for Forge before 1.20.3 (the
// version tests are plain prefixes), otherwise "tick query". The loader type
// is compared case-insensitively.
std::string_view tps_query_command(std::string_view loader_type, std::string_view minecraft_version);

}  // namespace dravik::server::process
