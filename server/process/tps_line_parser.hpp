#pragma once

#include <memory>
#include <optional>
#include <string_view>

namespace dravik::server::process {

// What one console line says about the server's tick rate.
struct TpsLineReading {
  std::optional<double> tps;   // clamped to 0..20
  std::optional<double> mspt;  // at least 0
  // The modern answer ("Average time per tick: 3.2ms") carries only the
  // time per tick; the ticks per second follow from it and the target rate.
  bool tps_from_mspt = false;
  // "Target tick rate: 20.0 per second." (first line of the modern answer).
  std::optional<double> target_rate;

  bool has_value() const { return tps || mspt; }
};

// The answers of "tick query" (old and new forms, the new one split over two
// lines of which the second has no log prefix), "forge tps" and spark's
// "tps". Patterns are compiled once (PCRE2 with JIT) and matched anywhere in
// the line, case-insensitively; matching allocates nothing. Thread-safe.
class TpsLineParser {
 public:
  TpsLineParser();
  ~TpsLineParser();
  TpsLineParser(const TpsLineParser&) = delete;
  TpsLineParser& operator=(const TpsLineParser&) = delete;

  TpsLineReading parse(std::string_view line) const;

 private:
  struct Patterns;
  std::unique_ptr<const Patterns> patterns_;
};

// Parses the captured number text; "1.2.3", ".", "nan", "inf" and the like
// give none.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace dravik::server::process
