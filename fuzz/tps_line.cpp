// Tick-rate answers: any line is read without crashing, and readings stay in
// their ranges.

#include <cmath>

#include "fuzz/fuzz_check.hpp"
#include "server/process/tps_line_parser.hpp"

namespace process = dravik::server::process;
using dravik::fuzz::check;

// Reads the same text as an answer line and as a bare decimal, checking only the values that were
// found.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const process::TpsLineParser parser;
  const auto text = dravik::fuzz::as_text(data, size);
  const auto reading = parser.parse(text);
  // NaN fails both comparisons, so it is refused here too. Unlike tps, mspt below has no upper
  // bound.
  if (reading.tps) check(*reading.tps >= 0 && *reading.tps <= 20, "tps lies within 0..20");
  if (reading.mspt) check(*reading.mspt >= 0 && !std::isnan(*reading.mspt), "mspt is a non-negative number");
  if (auto number = process::parse_decimal(text)) check(!std::isnan(*number), "a decimal is a number");
  return 0;
}
