// Crash logs: any bytes are diagnosed and redacted without crashing; once
// redacted, no address but loopback and the any address and no long token
// is left, and redacting again changes nothing. On ASCII input the patterns'
// byte-wise form finds what their Unicode form finds.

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

// On ASCII text the byte-wise search must find what the Unicode one finds.
void check_ascii_twin(std::string_view text) {
  static const Pattern home(R"((?i)[a-z]:\\users\\[^\s\\/]+)");
  static const Pattern secret(R"((?i)(rcon\.password|password|secret)=([^\s\r\n]+))");
  if (!dravik::core::text::is_ascii(text)) return;
  for (const Pattern* pattern : {&home, &secret, &address_pattern(), &token_pattern()}) {
    for (std::size_t at = 0; at <= text.size();) {
      const auto unicode = pattern->find(text, at);
      const auto bytes = pattern->find(text, at, dravik::core::text::SubjectText::ascii);
      check(unicode.has_value() == bytes.has_value(), "the ASCII search finds a match when the Unicode one does");
      if (!unicode) break;
      check(unicode->span().begin == bytes->span().begin && unicode->span().end == bytes->span().end,
            "the ASCII search finds the same match");
      at = unicode->span().end > at ? unicode->span().end : at + 1;
    }
  }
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
  check_ascii_twin(text);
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
