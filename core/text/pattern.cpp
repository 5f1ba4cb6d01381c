#include "core/text/pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

namespace dravik::core::text {
namespace {

// Enough for any search of the log and console patterns, which run in
// linear time; a runaway search stops here instead of holding a worker.
constexpr std::uint32_t kMatchLimit = 5'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;
constexpr std::size_t kErrorMessageSize = 256;

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

struct ContextDeleter {
  void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};

// One match-data block per thread, big enough for every group a match reports.
pcre2_match_data* thread_match_data() {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create(PatternMatch::kMaxGroups + 1, nullptr));
  return data.get();
}

// Read-only once made, so every thread may share it.
pcre2_match_context* limits_context() {
  static const std::unique_ptr<pcre2_match_context, ContextDeleter> context = [] {
    std::unique_ptr<pcre2_match_context, ContextDeleter> made(pcre2_match_context_create(nullptr));
    if (made) {
      pcre2_set_match_limit(made.get(), kMatchLimit);
      pcre2_set_depth_limit(made.get(), kDepthLimit);
    }
    return made;
  }();
  return context.get();
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

pcre2_code* compile(std::string_view text, std::uint32_t options, int& error_code, PCRE2_SIZE& error_offset) {
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), options, &error_code,
                                   &error_offset, nullptr);
  if (code) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT support the interpreter runs
  return code;
}

}  // namespace

std::optional<std::string_view> PatternMatch::group(int number) const {
  if (number < 0 || number >= count_ || number > kMaxGroups) return std::nullopt;
  const MatchSpan span = spans_[number];
  if (span.begin == PCRE2_UNSET) return std::nullopt;
  return slice(span);
}

Pattern::Pattern(std::string_view text, bool caseless) {
  const std::uint32_t case_option = caseless ? PCRE2_CASELESS : 0;
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  // Invalid UTF-8 in a subject is searched around rather than refused: logs
  // and console lines carry whatever bytes the game printed.
  code_ = compile(text, PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | case_option, error_code, error_offset);
  if (!code_) {
    PCRE2_UCHAR message[kErrorMessageSize] = {};
    pcre2_get_error_message(error_code, message, sizeof message);
    error_ = std::string(reinterpret_cast<const char*>(message)) + " at offset " + std::to_string(error_offset);
    return;
  }
  // On ASCII text the Unicode classes and case rules match exactly what the
  // byte ones do.
  ascii_code_ = compile(text, case_option, error_code, error_offset);
}

Pattern::~Pattern() {
  pcre2_code_free(code_);
  pcre2_code_free(ascii_code_);
}

std::optional<PatternMatch> Pattern::find(std::string_view subject, std::size_t offset, SubjectText kind) const {
  if (!code_ || offset > subject.size()) return std::nullopt;
  pcre2_match_data* data = thread_match_data();
  if (!data) return std::nullopt;
  pcre2_code* code = kind == SubjectText::ascii && ascii_code_ ? ascii_code_ : code_;
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset, 0, data,
                             limits_context());
  // Below zero: no match, a limit reached or a bad offset; all find nothing.
  // Zero: more groups than the match data holds; the first ones are kept.
  if (rc < 0) return std::nullopt;
  const int count = rc == 0 ? PatternMatch::kMaxGroups + 1 : rc;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  PatternMatch match(subject, count);
  for (int n = 0; n < count; ++n) match.set(n, MatchSpan{ovector[2 * n], ovector[2 * n + 1]});
  return match;
}

int Pattern::group_number(const char* name) const {
  if (!code_) return -1;
  const int number = pcre2_substring_number_from_name(code_, reinterpret_cast<PCRE2_SPTR>(name));
  return number < 0 ? -1 : number;
}

bool is_ascii(std::string_view text) {
  unsigned char high = 0;
  for (const char c : text) high |= static_cast<unsigned char>(c);
  return high < 0x80;
}

std::size_t next_character(std::string_view text, std::size_t at) {
  std::size_t next = at + 1;
  while (next < text.size() && is_continuation(text[next])) ++next;
  return next;
}

}  // namespace dravik::core::text
