#include "server/process/tps_line_parser.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/log/logging.hpp"

namespace dravik::server::process {
namespace {

// Python-style named groups; every pattern is matched case-insensitively.
constexpr std::string_view kVanillaTick =
    R"(tick rate is\s+(?P<tps>[\d\.]+)\s+ticks per second(?:\s*\(average tick time:\s*(?P<mspt>[\d\.]+)\s*ms\))?)";
constexpr std::string_view kVanillaAverage = R"(average tick time:\s*(?P<mspt>[\d\.]+)\s*ms)";
constexpr std::string_view kForge = R"(Mean tick time:\s*(?P<mspt>[\d\.]+)\s*ms\.\s*Mean TPS:\s*(?P<tps>[\d\.]+))";
constexpr std::string_view kSparkTps = R"(TPS(?: from last [^:]*)?:\s*\*?(?P<tps>[\d\.]+))";
constexpr std::string_view kSparkMspt = R"(MSPT(?: from last [^:]*)?:\s*\*?(?P<mspt>[\d\.]+))";
// "tick query" since 1.20.3: "Target tick rate: 20.0 per second.\nAverage time per tick: 3.2ms (Target: 50.0ms)".
constexpr std::string_view kModernAverage = R"(average time per tick:\s*(?P<mspt>[\d\.]+)\s*ms)";
constexpr std::string_view kModernTarget = R"(target tick rate:\s*(?P<rate>[\d\.]+))";

constexpr std::uint32_t kMaxCaptures = 4;
constexpr double kMaxTps = 20.0;

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// One match-data block per thread, big enough for every pattern here.
pcre2_match_data* thread_match_data() {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create(kMaxCaptures, nullptr));
  return data.get();
}

// The named groups of one match; absent when the group took no part.
struct Groups {
  std::optional<std::string_view> tps;
  std::optional<std::string_view> mspt;
  std::optional<std::string_view> rate;
};

class Pattern {
 public:
  explicit Pattern(std::string_view text) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), PCRE2_CASELESS, &error_code,
                          &error_offset, nullptr);
    if (!code_) {
      // The texts are constants; this only happens when they were edited wrongly.
      core::log::logger("dravik_server::process")->error("Tick pattern does not compile: {}", text);
      std::abort();
    }
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // without JIT support the interpreter runs
    tps_group_ = group_number("tps");
    mspt_group_ = group_number("mspt");
    rate_group_ = group_number("rate");
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The first match in the line.
  std::optional<Groups> find(std::string_view line) const {
    pcre2_match_data* data = thread_match_data();
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0, data, nullptr);
    if (rc < 0) return std::nullopt;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    auto group = [&](int number) -> std::optional<std::string_view> {
      if (number < 0 || number >= rc || ovector[2 * number] == PCRE2_UNSET) return std::nullopt;
      return line.substr(ovector[2 * number], ovector[2 * number + 1] - ovector[2 * number]);
    };
    return Groups{group(tps_group_), group(mspt_group_), group(rate_group_)};
  }

 private:
  int group_number(const char* name) const {
    return pcre2_substring_number_from_name(code_, reinterpret_cast<PCRE2_SPTR>(name));
  }

  pcre2_code* code_ = nullptr;
  int tps_group_ = -1;
  int mspt_group_ = -1;
  int rate_group_ = -1;
};

std::optional<double> number(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return parse_decimal(*text);
}

std::optional<double> as_tps(std::optional<double> value) {
  if (!value) return std::nullopt;
  return std::clamp(*value, 0.0, kMaxTps);
}

std::optional<double> as_mspt(std::optional<double> value) {
  if (!value) return std::nullopt;
  return std::max(*value, 0.0);
}

}  // namespace

struct TpsLineParser::Patterns {
  Pattern vanilla_tick{kVanillaTick};
  Pattern vanilla_average{kVanillaAverage};
  Pattern forge{kForge};
  Pattern spark_tps{kSparkTps};
  Pattern spark_mspt{kSparkMspt};
  Pattern modern_average{kModernAverage};
  Pattern modern_target{kModernTarget};
};

std::optional<double> parse_decimal(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, error] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  // from_chars also reads "nan" and "inf", which no reading may carry.
  if (error != std::errc{} || ptr != end || text.empty() || !std::isfinite(value)) return std::nullopt;
  return value;
}

TpsLineParser::TpsLineParser() : patterns_(std::make_unique<const Patterns>()) {}
TpsLineParser::~TpsLineParser() = default;

TpsLineReading TpsLineParser::parse(std::string_view line) const {
  const Patterns& p = *patterns_;
  TpsLineReading reading;
  if (auto vanilla = p.vanilla_tick.find(line)) {
    reading.tps = as_tps(number(vanilla->tps));
    reading.mspt = as_mspt(number(vanilla->mspt));
    return reading;
  }
  if (auto forge = p.forge.find(line)) {
    reading.tps = as_tps(number(forge->tps));
    reading.mspt = as_mspt(number(forge->mspt));
    return reading;
  }
  if (auto spark = p.spark_tps.find(line)) reading.tps = as_tps(number(spark->tps));
  if (auto spark = p.spark_mspt.find(line)) {
    reading.mspt = as_mspt(number(spark->mspt));
  } else if (auto average = p.vanilla_average.find(line)) {
    reading.mspt = as_mspt(number(average->mspt));
  } else if (auto modern = p.modern_average.find(line)) {
    reading.mspt = as_mspt(number(modern->mspt));
    reading.tps_from_mspt = !reading.tps && reading.mspt;
  }
  if (!reading.has_value()) {
    if (auto target = p.modern_target.find(line)) reading.target_rate = number(target->rate);
  }
  return reading;
}

}  // namespace dravik::server::process
