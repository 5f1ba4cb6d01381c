// Crash logs: any bytes are diagnosed and redacted without crashing; once
// redacted, no address but loopback and the any address and no long token
// is left, and redacting again changes nothing.

#include <string>

#include "core/text/pattern.hpp"
#include "fuzz/fuzz_check.hpp"
#include "server/services/crash_analyzer/crash_signatures.hpp"

namespace crash = dravik::server::services::crash_analyzer;
using dravik::core::text::Pattern;
using dravik::fuzz::check;

namespace {

// The redaction's own address and token patterns, searched the way it
// searches: every non-overlapping match from left to right.
const Pattern& address_pattern() {
  static const Pattern pattern(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)");
  return pattern;
}

const Pattern& token_pattern() {
  static const Pattern pattern(R"((?i)(Bearer|AUTH)\s+[a-zA-Z0-9_\-\.]{15,})");
  return pattern;
}

void check_redacted(std::string_view text) {
  for (std::size_t at = 0; auto match = address_pattern().find(text, at);) {
    const std::string_view address = match->text();
    check(address == "127.0.0.1" || address == "0.0.0.0", "only loopback and the any address are left");
    at = match->span().end;
  }
  check(!token_pattern().find(text), "no long token is left");
}

void check_diagnosis(const crash::CrashAnalysis& analysis) {
  check(analysis.is_crash == (analysis.category != crash::CrashCategory::unknown), "a crash has a category");
  check(analysis.relevant_log_lines.size() <= 16, "at most width + 1 relevant lines");
  for (const auto& line : analysis.relevant_log_lines) check(line.find('\n') == std::string::npos, "one line each");
  check(analysis.secondary_actions.empty() && analysis.sanitized_log.empty(), "the matcher fills neither");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = dravik::fuzz::as_text(data, size);
  check_diagnosis(crash::analyze_crash_log(text, "logs/latest.log"));
  const std::string once = crash::sanitize_log(text);
  check_redacted(once);
  check(crash::sanitize_log(once) == once, "redacting again changes nothing");
  check_diagnosis(crash::analyze_crash_log(once, "crash.txt"));
  std::size_t lines = 0;
  for (auto line : crash::split_log_lines(text)) {
    check(line.find('\n') == std::string_view::npos, "lines hold no line feed");
    ++lines;
  }
  check(lines <= size, "no more lines than bytes");
  return 0;
}
