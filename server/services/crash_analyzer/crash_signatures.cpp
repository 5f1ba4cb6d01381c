/*
 * Turns a whole log text into one diagnosis by trying an ordered table of text signatures and
 * stopping at the first one that some line shows. The text is split once into line views; needles
 * are searched in the whole text and a hit is mapped back to its line by address, so the views
 * must point into that same text. The matched line and its neighbours then go to the signature's
 * describe function, which writes the title and summary and, for some kinds, a ready action. A log
 * without a match keeps the no-crash texts.
 */
#include "server/services/crash_analyzer/crash_signatures.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace dravik::server::services::crash_analyzer {
namespace {

using Needles = std::span<const std::string_view>;

// A line shows a signature when it holds one of `any`, or `anchor` together
// with one of `companions`.
struct Trigger {
  Needles any;
  // Empty means there is no anchor rule: first_line then returns what the plain needles found and
  // never looks at the companions.
  std::string_view anchor;
  Needles companions;
};

struct Signature {
  CrashCategory category;
  std::size_t width;
  Trigger trigger;
  // Fills title, summary and action from the quoted line and the lines around it.
  void (*describe)(std::string_view line, const std::vector<std::string>& relevant, CrashAnalysis& analysis);
  // When set: a line of the signature's window that names the cause is
  // quoted in place of the matching line, which may be a mere heading.
  bool (*names_cause)(std::string_view line) = nullptr;
};

constexpr std::string_view kNoCrashTitle = "No Crashes Detected";
constexpr std::string_view kNoCrashSummary = "No known fatal crash signatures were found in the server logs.";

constexpr std::array<std::string_view, 5> kMissingAny = {
    "ModResolutionException", "ModLoadingIssue", "MissingMandatoryDependenciesException",
    "Missing or unsupported mandatory dependencies", "A potential solution has been determined"};
// Too common to count alone; they matter only on a line that also holds "requires".
constexpr std::array<std::string_view, 4> kMissingCompanions = {"which is missing", "of mod", "or above",
                                                                "any version of"};
constexpr std::array<std::string_view, 3> kDuplicateAny = {"DuplicateModsFoundException", "Found duplicate mods",
                                                           "Duplicate mod ID"};
constexpr std::array<std::string_view, 3> kIncompatibleAny = {"IncompatibleModException",
                                                              "Incompatible mods found", "is incompatible with"};
// Counts only beside "requires version". Since that contains "requires", a line such as "requires
// version 2 or above of b, but only 1 is present" already shows the missing-dependency signature,
// which is tried earlier; without "or above" it ends up here.
constexpr std::array<std::string_view, 1> kIncompatibleCompanions = {"but only"};
constexpr std::array<std::string_view, 2> kJavaAny = {
    "UnsupportedClassVersionError", "has been compiled by a more recent version of the Java Runtime"};
constexpr std::array<std::string_view, 3> kMemoryAny = {"java.lang.OutOfMemoryError", "GC overhead limit exceeded",
                                                        "Java heap space"};
constexpr std::array<std::string_view, 4> kConfigAny = {"JsonSyntaxException", "TomlDecodingException",
                                                        "MalformedJsonException", "Failed to parse config"};
// The class names are matched with slashes, so a client class written with dots is not found by
// the first two needles.
constexpr std::array<std::string_view, 3> kClientOnlyAny = {"java.lang.NoClassDefFoundError: net/minecraft/client",
                                                            "Attempted to load class net/minecraft/client",
                                                            "@Environment(EnvType.CLIENT)"};
constexpr std::array<std::string_view, 2> kEulaAny = {"You need to agree to the EULA in order to run the server",
                                                      "Failed to load eula.txt"};
constexpr std::array<std::string_view, 3> kWorldAny = {"Failed to load level.dat", "Corrupted world",
                                                       "Encountered an unexpected exception while loading world"};
constexpr std::array<std::string_view, 3> kMixinAny = {"MixinTransformerError", "Critical injection failure",
                                                       "MixinApplyError"};
// These tell that a report was written, not why. The signature using them therefore has to stay
// last in the table, or it would hide a specific cause named in the same report.
constexpr std::array<std::string_view, 2> kReportAny = {"---- Minecraft Crash Report ----", "Description:"};

void set_texts(CrashAnalysis& analysis, std::string title, std::string_view summary) {
  analysis.title = std::move(title);
  analysis.plain_english_summary = std::string(summary);
}

// The excerpt passed as context also holds the line before the match, which the search for a cause
// never looks at. Without an id the wording stays general; no action is proposed in either case.
void describe_missing(std::string_view line, const std::vector<std::string>& relevant, CrashAnalysis& analysis) {
  const auto dependency = extract_dependency_id(line, relevant);
  analysis.title = fmt::format("Missing Mod Dependency: {}", dependency ? *dependency : "Required Library");
  analysis.plain_english_summary =
      dependency ? fmt::format("The server failed to start because the mod '{}' (or one of its required "
                               "dependencies) is missing from the mods folder.",
                               *dependency)
                 : "The server is missing a required mod dependency to start.";
}

// "… requires any version of foo, which is missing!" rather than the
// "A potential solution has been determined" heading above it.
bool names_missing_mod(std::string_view line) { return extract_dependency_id(line, {}).has_value(); }

void describe_duplicates(std::string_view, const std::vector<std::string>&, CrashAnalysis& analysis) {
  set_texts(analysis, "Duplicate Mod Files Detected",
            "Multiple versions of the same mod were found in the mods directory.");
}

void describe_incompatible(std::string_view, const std::vector<std::string>&, CrashAnalysis& analysis) {
  set_texts(analysis, "Mod Incompatibility Detected",
            "One or more installed mods are incompatible with each other or require updated versions.");
}

void describe_java(std::string_view line, const std::vector<std::string>&, CrashAnalysis& analysis) {
  // Read once, so that the title, the summary and the proposed action name the same version.
  const std::int32_t major = java_major_from_class_version(line);
  analysis.title = fmt::format("Java Runtime Mismatch (Requires Java {})", major);
  analysis.plain_english_summary = fmt::format(
      "A mod or server jar was compiled for Java {}, but the server is running an older Java version.", major);
  analysis.primary_action = ChangeJavaVersion{major};
}

void describe_memory(std::string_view, const std::vector<std::string>&, CrashAnalysis& analysis) {
  set_texts(analysis, "Server Out of Memory (Heap Exhausted)",
            "The Minecraft server exhausted its allocated RAM heap during startup or tick loop.");
  // A fixed proposal: the fix endpoint works out the real figures.
  analysis.primary_action = AdjustMemory{4, 6};
}

void describe_config(std::string_view line, const std::vector<std::string>&, CrashAnalysis& analysis) {
  const auto path = extract_config_path(line);
  analysis.title = "Corrupted Mod Configuration File";
  analysis.plain_english_summary =
      fmt::format("A configuration file ({}) contains invalid syntax and crashed the server.",
                  path ? *path : "config file");
  // Without a path there is no file to reset, so the diagnosis goes out with its texts alone and
  // the summary says "config file" in the brackets.
  if (path) analysis.primary_action = reset_config_action(*path);
}

void describe_client_only(std::string_view, const std::vector<std::string>&, CrashAnalysis& analysis) {
  set_texts(analysis, "Client-Only Mod Crashed Server",
            "A client-only mod (such as a GUI, minimap, or shader mod) was loaded on the dedicated server and "
            "attempted to reference client graphics classes.");
}

void describe_eula(std::string_view, const std::vector<std::string>&, CrashAnalysis& analysis) {
  set_texts(analysis, "Minecraft EULA Not Accepted",
            "The server stopped because the Minecraft EULA has not been accepted.");
  analysis.primary_action = AcceptEula{};
}

void describe_world(std::string_view, const std::vector<std::string>&, CrashAnalysis& analysis) {
  set_texts(analysis, "Corrupted World Data (level.dat)", "The server world data is damaged or cannot be parsed.");
}

void describe_mixin(std::string_view, const std::vector<std::string>&, CrashAnalysis& analysis) {
  set_texts(analysis, "Bytecode Injection Failure (Mixin Conflict)",
            "A mod failed to patch the server code, likely due to a conflicting mod or incompatible Minecraft "
            "minor version.");
}

void describe_report(std::string_view, const std::vector<std::string>&, CrashAnalysis& analysis) {
  set_texts(analysis, "Server Crash Report Generated",
            "The Minecraft server generated a crash dump. Review the highlighted exception lines below.");
}

// In the order they are tried; the first one any line shows decides.
const std::array<Signature, 11> kSignatures = {{
    {CrashCategory::missingDependency, 8, {kMissingAny, "requires", kMissingCompanions}, describe_missing,
     names_missing_mod},
    {CrashCategory::duplicateMods, 6, {kDuplicateAny, {}, {}}, describe_duplicates},
    {CrashCategory::modIncompatibility, 8, {kIncompatibleAny, "requires version", kIncompatibleCompanions},
     describe_incompatible},
    {CrashCategory::javaVersionMismatch, 4, {kJavaAny, {}, {}}, describe_java},
    {CrashCategory::outOfMemory, 4, {kMemoryAny, {}, {}}, describe_memory},
    {CrashCategory::corruptedConfig, 6, {kConfigAny, {}, {}}, describe_config},
    {CrashCategory::clientOnlyModOnServer, 8, {kClientOnlyAny, {}, {}}, describe_client_only},
    {CrashCategory::eulaNotAccepted, 4, {kEulaAny, {}, {}}, describe_eula},
    {CrashCategory::corruptedWorld, 6, {kWorldAny, {}, {}}, describe_world},
    {CrashCategory::mixinFailure, 8, {kMixinAny, {}, {}}, describe_mixin},
    {CrashCategory::genericCrashReport, 15, {kReportAny, {}, {}}, describe_report},
}};

// Byte position of the first `needle` in `text` at or after `from`, or npos.
std::size_t find_from(std::string_view text, std::string_view needle, std::size_t from) {
  // A start past the end would make the unsigned length below wrap around to a huge number. A
  // start exactly at the end is fine and searches zero bytes.
  if (from > text.size()) return std::string_view::npos;
  // Takes lengths, so a view needs no terminating zero. Bytes are compared as they are, which
  // makes every needle case-sensitive.
  const void* hit = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  // The position counts from the start of the text, not from `from`: looking for "abc" in "abcabc"
  // from 1 gives 3.
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
}

bool contains(std::string_view line, std::string_view needle) { return find_from(line, needle, 0) != line.npos; }

bool contains_any(std::string_view line, Needles needles) {
  return std::ranges::any_of(needles, [&](std::string_view needle) { return contains(line, needle); });
}

// The lines of one text with the offset where each begins, so that a hit
// found by searching the whole text names its line. No needle holds a line
// feed or a carriage return, so a hit in the text is a hit in one line.
class LineIndex {
 public:
  // Copies no text: the text and the array of lines must outlive the index. The lines must be
  // views into that text in ascending order, as split_log_lines gives them.
  LineIndex(std::string_view text, std::span<const std::string_view> lines) : text_(text), lines_(lines) {}

  // The number of the line holding the byte at `position`.
  std::size_t line_of(std::size_t position) const {
    const auto after = std::ranges::upper_bound(lines_, position, {}, [&](std::string_view line) {
      return static_cast<std::size_t>(line.data() - text_.data());
    });
    // Cannot go below zero, because the first line begins at offset 0 and so is never after the
    // position.
    return static_cast<std::size_t>(after - lines_.begin()) - 1;
  }

  // Offset just past the line's last byte, before its line ending, from which a search can go on
  // without meeting this line again.
  std::size_t end_of(std::size_t line) const {
    return static_cast<std::size_t>(lines_[line].data() - text_.data()) + lines_[line].size();
  }

  // The first line that shows `trigger`, or npos.
  std::size_t first_line(const Trigger& trigger) const {
    // npos is the largest size_t, so it serves as "not found yet" and any real hit wins the min.
    std::size_t earliest = std::string_view::npos;
    for (std::string_view needle : trigger.any) earliest = std::min(earliest, find_from(text_, needle, 0));
    std::size_t found = earliest == std::string_view::npos ? earliest : line_of(earliest);
    if (trigger.anchor.empty()) return found;
    // Lines holding the anchor, only up to the line the plain needles found.
    for (std::size_t at = find_from(text_, trigger.anchor, 0); at != std::string_view::npos && at < earliest;) {
      const std::size_t line = line_of(at);
      if (contains_any(lines_[line], trigger.companions)) return line;
      // A second anchor on the same line could not change the outcome, so the search resumes
      // behind the line. This also guarantees that the loop moves forward.
      at = find_from(text_, trigger.anchor, end_of(line));
    }
    return found;
  }

 private:
  std::string_view text_;
  std::span<const std::string_view> lines_;
};

}  // namespace

CrashAnalysis analyze_crash_log(std::string_view text, std::string_view source) {
  const std::vector<std::string_view> lines = split_log_lines(text);
  CrashAnalysis analysis;
  analysis.title = std::string(kNoCrashTitle);
  analysis.plain_english_summary = std::string(kNoCrashSummary);
  // line_of relies on at least one line, and an empty text has none.
  if (lines.empty()) return analysis;
  const LineIndex index(text, lines);
  for (const Signature& signature : kSignatures) {
    const std::size_t number = index.first_line(signature.trigger);
    if (number == std::string_view::npos) continue;
    std::string_view line = lines[number];
    if (signature.names_cause) {
      const auto window = std::span(lines).subspan(number, std::min(lines.size() - number, signature.width));
      // The matching line is itself first in the window, so it stays when it names the cause, and
      // also when no line does.
      if (const auto cause = std::ranges::find_if(window, signature.names_cause); cause != window.end()) line = *cause;
    }
    analysis.is_crash = true;
    analysis.category = signature.category;
    analysis.technical_details = fmt::format("Detected in {}: {}", source, line);
    // Still centred on the match, not on the cause. The cause comes from the same window, so the
    // excerpt contains it anyway.
    analysis.relevant_log_lines = collect_relevant_lines(lines, number, signature.width);
    // Must follow the excerpt, which is passed by reference out of the analysis being filled; a
    // describe function must therefore leave relevant_log_lines alone.
    signature.describe(line, analysis.relevant_log_lines, analysis);
    return analysis;
  }
  return analysis;
}

std::vector<std::string_view> split_log_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // A feed at the very end opens no further line: "a\n" gives one line, "a\n\n" gives two, the
  // second empty.
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    // The last line has no feed; it is taken whole, including a carriage return at its end.
    if (feed == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = feed;
    // The comparison with start keeps an empty line from looking at the byte before it, which for
    // the first line would lie outside the text. One carriage return is dropped, not a run of
    // them.
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = feed + 1;
  }
  return lines;
}

std::vector<std::string> collect_relevant_lines(std::span<const std::string_view> lines, std::size_t index,
                                                std::size_t width) {
  // The line before the match gives context; at index 0 the subtraction would wrap around.
  const std::size_t first = index == 0 ? 0 : index - 1;
  const std::size_t end = std::min(lines.size(), index + width);
  std::vector<std::string> relevant;
  // Copied into strings of their own, so the excerpt stays valid after the log text is gone.
  for (std::size_t n = first; n < end; ++n) relevant.emplace_back(lines[n]);
  return relevant;
}

}  // namespace dravik::server::services::crash_analyzer
