#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct pcre2_real_code_8;

namespace dravik::core::text {

// A span of the subject that one match (or one of its groups) covers.
struct MatchSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The whole match and its numbered groups, as views into the subject.
class PatternMatch {
 public:
  static constexpr int kMaxGroups = 15;

  PatternMatch(std::string_view subject, int count) : subject_(subject), count_(count) {}

  MatchSpan span() const { return spans_[0]; }
  std::string_view text() const { return slice(spans_[0]); }
  // Absent when the group took no part in the match or does not exist.
  std::optional<std::string_view> group(int number) const;

  void set(int number, MatchSpan span) { spans_[number] = span; }

 private:
  std::string_view slice(MatchSpan span) const { return subject_.substr(span.begin, span.end - span.begin); }

  std::string_view subject_;
  int count_ = 0;
  MatchSpan spans_[kMaxGroups + 1] = {};
};

// What a caller knows of a subject: plain ASCII lets a search skip the
// Unicode tables, which gives the same matches there several times faster.
enum class SubjectText : std::uint8_t { any, ascii };

// True when no byte of `text` is above 127.
bool is_ascii(std::string_view text);

// One regular expression, compiled once (PCRE2, JIT when the platform has
// it) and then shared between threads: every match uses the calling
// thread's own match data and allocates nothing. Patterns are UTF with
// Unicode classes (\d, \s, \b follow Unicode), and a subject that is not
// valid UTF-8 is still searched: bad bytes simply match nothing. Match and
// depth limits bound the work of one search; a search that hits them, like a
// pattern that did not compile, finds nothing.
class Pattern {
 public:
  // `caseless` for patterns matched regardless of case without an inline flag.
  explicit Pattern(std::string_view text, bool caseless = false);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  bool compiled() const { return code_ != nullptr; }
  // The compiler's message when the pattern did not compile, else empty.
  const std::string& error() const { return error_; }

  // The leftmost match at or after `offset` (a character boundary). With
  // `ascii` the caller vouches that the subject is plain ASCII.
  std::optional<PatternMatch> find(std::string_view subject, std::size_t offset = 0,
                                   SubjectText kind = SubjectText::any) const;
  // The number of a named group, or -1.
  int group_number(const char* name) const;

 private:
  pcre2_real_code_8* code_ = nullptr;
  // The same pattern over bytes, for ASCII subjects; null when it does not
  // compile that way (a code point above 255 in the pattern).
  pcre2_real_code_8* ascii_code_ = nullptr;
  std::string error_;
};

// Every non-overlapping match of `pattern` in `text` from left to right,
// each replaced by what `replacement(match)` appends to the output.
template <typename Replacement>
std::string replace_all(std::string_view text, const Pattern& pattern, Replacement&& replacement);

// Where a search goes on after an empty match at `at`: past one character.
std::size_t next_character(std::string_view text, std::size_t at);

template <typename Replacement>
std::string replace_all(std::string_view text, const Pattern& pattern, Replacement&& replacement) {
  const SubjectText kind = is_ascii(text) ? SubjectText::ascii : SubjectText::any;
  std::string out;
  bool replaced = false;
  std::size_t copied = 0;
  std::size_t offset = 0;
  while (offset <= text.size()) {
    const auto match = pattern.find(text, offset, kind);
    if (!match) break;
    const MatchSpan span = match->span();
    if (!replaced) out.reserve(text.size() + text.size() / 8);
    replaced = true;
    out.append(text.substr(copied, span.begin - copied));
    replacement(*match, out);
    copied = span.end;
    offset = span.end > span.begin ? span.end : next_character(text, span.end);
    if (span.end == span.begin && span.end < text.size()) {
      out.append(text.substr(span.end, offset - span.end));
      copied = offset;
    }
  }
  if (!replaced) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace dravik::core::text
