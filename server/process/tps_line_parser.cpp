/*
 * Turns one console line into tick readings by trying a fixed set of precompiled patterns in
 * order. Captured text goes through number, which gives none for absent or malformed digits, and
 * then through a limiter for its unit. The formats that name both values in one phrase are tried
 * first and end the search; the others are combined piece by piece. A line announcing just the
 * target rate is reported separately, so the caller can keep it for the line that follows.
 */
#include "server/process/tps_line_parser.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "core/log/logging.hpp"
#include "core/text/pattern.hpp"

namespace dravik::server::process {
namespace {

// Python-style named groups; every pattern is matched case-insensitively.
constexpr std::string_view kVanillaTick =
    R"(tick rate is\s+(?P<tps>[\d\.]+)\s+ticks per second(?:\s*\(average tick time:\s*(?P<mspt>[\d\.]+)\s*ms\))?)";
constexpr std::string_view kVanillaAverage = R"(average tick time:\s*(?P<mspt>[\d\.]+)\s*ms)";
constexpr std::string_view kForge = R"(Mean tick time:\s*(?P<mspt>[\d\.]+)\s*ms\.\s*Mean TPS:\s*(?P<tps>[\d\.]+))";
// The optional part skips a list of time spans up to the colon, and the star may stand before a
// number: "TPS from last 5s, 10s: *20.0, 19.8" gives 20.0, the first value.
constexpr std::string_view kSparkTps = R"(TPS(?: from last [^:]*)?:\s*\*?(?P<tps>[\d\.]+))";
constexpr std::string_view kSparkMspt = R"(MSPT(?: from last [^:]*)?:\s*\*?(?P<mspt>[\d\.]+))";
// "tick query" since 1.20.3: "Target tick rate: 20.0 per second.\nAverage time per tick: 3.2ms (Target: 50.0ms)".
constexpr std::string_view kModernAverage = R"(average time per tick:\s*(?P<mspt>[\d\.]+)\s*ms)";
// Captured as "rate", not "tps", because the target is what the server aims for and not a
// measurement.
constexpr std::string_view kModernTarget = R"(target tick rate:\s*(?P<rate>[\d\.]+))";

constexpr double kMaxTps = 20.0;

// The named groups of one match; absent when the group took no part.
struct Groups {
  std::optional<std::string_view> tps;
  std::optional<std::string_view> mspt;
  std::optional<std::string_view> rate;
};

class TickPattern {
 public:
  explicit TickPattern(std::string_view text) : pattern_(text, /*caseless=*/true) {
    // The texts are constants; this only happens when they were edited wrongly.
    if (!pattern_.compiled()) {
      core::log::logger("dravik_server::process")->error("Tick pattern does not compile: {}: {}", text,
                                                         pattern_.error());
    }
    // Group numbers are looked up by name once here, so find needs no names for each line.
    tps_group_ = pattern_.group_number("tps");
    mspt_group_ = pattern_.group_number("mspt");
    rate_group_ = pattern_.group_number("rate");
  }

  // The first match in the line.
  std::optional<Groups> find(std::string_view line) const {
    const auto match = pattern_.find(line);
    if (!match) return std::nullopt;
    return Groups{match->group(tps_group_), match->group(mspt_group_), match->group(rate_group_)};
  }

 private:
  core::text::Pattern pattern_;
  int tps_group_ = -1;
  int mspt_group_ = -1;
  int rate_group_ = -1;
};

std::optional<double> number(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return parse_decimal(*text);
}

// A reading of 25.0 becomes 20.0; a missing one stays missing and does not turn into 0.
std::optional<double> as_tps(std::optional<double> value) {
  if (!value) return std::nullopt;
  return std::clamp(*value, 0.0, kMaxTps);
}

// There is no upper limit, since a lagging tick can take any length of time.
std::optional<double> as_mspt(std::optional<double> value) {
  if (!value) return std::nullopt;
  return std::max(*value, 0.0);
}

}  // namespace

struct TpsLineParser::Patterns {
  TickPattern vanilla_tick{kVanillaTick};
  TickPattern vanilla_average{kVanillaAverage};
  TickPattern forge{kForge};
  TickPattern spark_tps{kSparkTps};
  TickPattern spark_mspt{kSparkMspt};
  TickPattern modern_average{kModernAverage};
  TickPattern modern_target{kModernTarget};
};

std::optional<double> parse_decimal(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  // Parsing stops at the first character that does not fit, so "1.2.3" leaves ptr at the second
  // dot and fails the ptr != end test below.
  const auto [ptr, error] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  // from_chars also reads "nan" and "inf", which no reading may carry.
  if (error != std::errc{} || ptr != end || text.empty() || !std::isfinite(value)) return std::nullopt;
  return value;
}

TpsLineParser::TpsLineParser() : patterns_(std::make_unique<const Patterns>()) {}
// Defined here, where Patterns is complete; unique_ptr cannot delete an incomplete type.
TpsLineParser::~TpsLineParser() = default;

TpsLineReading TpsLineParser::parse(std::string_view line) const {
  const Patterns& p = *patterns_;
  TpsLineReading reading;
  if (auto vanilla = p.vanilla_tick.find(line)) {
    reading.tps = as_tps(number(vanilla->tps));
    reading.mspt = as_mspt(number(vanilla->mspt));
    return reading;
  }
  // This has to come before the spark patterns: "Mean TPS: 20.0" also matches kSparkTps, which
  // would yield the rate but lose the tick time.
  if (auto forge = p.forge.find(line)) {
    reading.tps = as_tps(number(forge->tps));
    reading.mspt = as_mspt(number(forge->mspt));
    return reading;
  }
  // No return here, because the same line may carry the tick time as well.
  if (auto spark = p.spark_tps.find(line)) reading.tps = as_tps(number(spark->tps));
  if (auto spark = p.spark_mspt.find(line)) {
    reading.mspt = as_mspt(number(spark->mspt));
  } else if (auto average = p.vanilla_average.find(line)) {
    reading.mspt = as_mspt(number(average->mspt));
  } else if (auto modern = p.modern_average.find(line)) {
    reading.mspt = as_mspt(number(modern->mspt));
    // For "Average time per tick: 3.2ms" mspt becomes 3.2 and the flag asks the caller to work out
    // the ticks per second. The flag is set only together with mspt, so the caller may dereference
    // it.
    reading.tps_from_mspt = !reading.tps && reading.mspt;
  }
  // The target is read only when nothing was measured, so target_rate and a reading never appear
  // together. It is passed on unclamped.
  if (!reading.has_value()) {
    if (auto target = p.modern_target.find(line)) reading.target_rate = number(target->rate);
  }
  return reading;
}

}  // namespace dravik::server::process
