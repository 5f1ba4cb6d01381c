/*
 * Checks how the text of a crash log becomes a diagnosis: the category, title, summary, proposed
 * action and quoted lines. Tables of cases feed parameterised tests. The earlier ones run whole
 * texts through analyze_crash_log, and the later ones call the helpers for splitting lines,
 * collecting the surrounding ones, and reading a dependency id, a config path or a Java version
 * from a line. The tables are constant and the tests share no other state, so they can run in any
 * order. A changed signature usually shows up in the first table, and a changed extraction rule in
 * the table of its helper.
 */
#include "server/services/crash_analyzer/crash_signatures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dravik::server::services::crash_analyzer {
namespace {

using enum CrashCategory;

// One text with the result expected of it. An empty action means that the log alone does not yield
// one: a missing or duplicate mod is recognised here without a proposed fix, even where the mod's
// name is known.
struct SignatureCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores
  // and must be unique within its table.
  const char* name;
  std::string text;
  CrashCategory category;
  std::string title;
  std::optional<CrashRemediationAction> action;
};

std::string numbered_lines(int count, std::string_view filler = "[Server thread/INFO]: line") {
  std::string text;
  for (int n = 0; n < count; ++n) text += std::string(filler) + " " + std::to_string(n) + "\n";
  return text;
}

// Gives exactly count lines, numbered from zero, with the given line in place of number at. The
// position must lie between 0 and count - 1, or the line does not appear in the text at all.
std::string with_line_at(int count, int at, std::string_view line) {
  std::string text;
  for (int n = 0; n < count; ++n) text += n == at ? std::string(line) + "\n" : "info " + std::to_string(n) + "\n";
  return text;
}

const SignatureCase kSignatureCases[] = {
    {"missing_resolution_exception", "x\nnet.fabricmc.loader.ModResolutionException: boom\n", missingDependency,
     "Missing Mod Dependency: Required Library", std::nullopt},
    {"missing_modloadingissue", "ModLoadingIssue[severity=ERROR]\n", missingDependency,
     "Missing Mod Dependency: Required Library", std::nullopt},
    {"missing_mandatory_exception", "MissingMandatoryDependenciesException\n", missingDependency,
     "Missing Mod Dependency: Required Library", std::nullopt},
    {"missing_mandatory_with_mod_id",
     "Missing or unsupported mandatory dependencies:\n\tMod ID: 'geckolib', Requested by: 'alexsmobs'\n",
     missingDependency, "Missing Mod Dependency: geckolib", std::nullopt},
    {"missing_install_hint", "A potential solution has been determined:\n\t - Install fabric-api, any version.\n",
     missingDependency, "Missing Mod Dependency: fabric-api", std::nullopt},
    {"requires_which_is_missing", "Mod 'X' (x) requires any version of cloth-config, which is missing!\n",
     missingDependency, "Missing Mod Dependency: cloth-config", std::nullopt},
    {"requires_or_above", "Mod appleskin requires cloth_config 13.0.0 or above\n", missingDependency,
     "Missing Mod Dependency: Required Library", std::nullopt},
    {"requires_version_of_mod", "requires version 2.0 of mod 'foo', but only 1.9 is present\n", missingDependency,
     "Missing Mod Dependency: foo", std::nullopt},
    {"requires_version_but_only", "requires version 2.0 but only 1.9 is present\n", modIncompatibility,
     "Mod Incompatibility Detected", std::nullopt},
    {"requires_alone_passed_over", "<Steve> this mod requires patience\n", unknown, "No Crashes Detected",
     std::nullopt},
    {"duplicate_found", "Found duplicate mods:\n - lithium\n", duplicateMods, "Duplicate Mod Files Detected",
     std::nullopt},
    {"duplicate_exception", "DuplicateModsFoundException\n", duplicateMods, "Duplicate Mod Files Detected",
     std::nullopt},
    {"duplicate_mod_id", "Duplicate mod ID 'modmenu'\n", duplicateMods, "Duplicate Mod Files Detected",
     std::nullopt},
    {"incompatible_exception", "IncompatibleModException: no\n", modIncompatibility,
     "Mod Incompatibility Detected", std::nullopt},
    {"incompatible_found", "Incompatible mods found!\n", modIncompatibility, "Mod Incompatibility Detected",
     std::nullopt},
    {"incompatible_with", "Mod 'a' is incompatible with mod 'b'\n", modIncompatibility,
     "Mod Incompatibility Detected", std::nullopt},
    {"java_class_version_65",
     "has been compiled by a more recent version of the Java Runtime (class file version 65.0), this version of "
     "the Java Runtime only recognizes class file versions up to 61.0\n",
     javaVersionMismatch, "Java Runtime Mismatch (Requires Java 21)", ChangeJavaVersion{21}},
    {"java_unsupported_61", "java.lang.UnsupportedClassVersionError: Main (class file version 61.0)\n",
     javaVersionMismatch, "Java Runtime Mismatch (Requires Java 17)", ChangeJavaVersion{17}},
    {"java_without_version", "java.lang.UnsupportedClassVersionError: Main\n", javaVersionMismatch,
     "Java Runtime Mismatch (Requires Java 17)", ChangeJavaVersion{17}},
    {"memory_error", "java.lang.OutOfMemoryError: Metaspace\n", outOfMemory,
     "Server Out of Memory (Heap Exhausted)", AdjustMemory{4, 6}},
    {"memory_gc", "GC overhead limit exceeded\n", outOfMemory, "Server Out of Memory (Heap Exhausted)",
     AdjustMemory{4, 6}},
    {"memory_heap", "Java heap space\n", outOfMemory, "Server Out of Memory (Heap Exhausted)", AdjustMemory{4, 6}},
    {"config_with_path", "Failed to parse config in config\\mymod\\settings.json\n", corruptedConfig,
     "Corrupted Mod Configuration File",
     ResetConfigFile{"config/mymod/settings.json", "config/mymod/settings.json.bak"}},
    {"config_toml_file", "TomlDecodingException at line 3 in file config/a-b.toml\n", corruptedConfig,
     "Corrupted Mod Configuration File", ResetConfigFile{"config/a-b.toml", "config/a-b.toml.bak"}},
    {"config_without_path", "Failed to parse config\n", corruptedConfig, "Corrupted Mod Configuration File",
     std::nullopt},
    {"config_json_syntax", "com.google.gson.JsonSyntaxException: x\n", corruptedConfig,
     "Corrupted Mod Configuration File", std::nullopt},
    {"config_malformed", "MalformedJsonException\n", corruptedConfig, "Corrupted Mod Configuration File",
     std::nullopt},
    {"client_noclassdef", "java.lang.NoClassDefFoundError: net/minecraft/client/Minecraft\n",
     clientOnlyModOnServer, "Client-Only Mod Crashed Server", std::nullopt},
    {"client_invalid_dist", "Attempted to load class net/minecraft/client/player/LocalPlayer for invalid dist\n",
     clientOnlyModOnServer, "Client-Only Mod Crashed Server", std::nullopt},
    {"client_environment", "@Environment(EnvType.CLIENT)\n", clientOnlyModOnServer,
     "Client-Only Mod Crashed Server", std::nullopt},
    {"eula_agree", "You need to agree to the EULA in order to run the server. Go to eula.txt\n", eulaNotAccepted,
     "Minecraft EULA Not Accepted", AcceptEula{}},
    {"eula_failed_load", "Failed to load eula.txt\n", eulaNotAccepted, "Minecraft EULA Not Accepted", AcceptEula{}},
    {"world_level_dat", "Failed to load level.dat\n", corruptedWorld, "Corrupted World Data (level.dat)",
     std::nullopt},
    {"world_corrupted", "Corrupted world\n", corruptedWorld, "Corrupted World Data (level.dat)", std::nullopt},
    {"world_loading", "Encountered an unexpected exception while loading world\n", corruptedWorld,
     "Corrupted World Data (level.dat)", std::nullopt},
    {"mixin_transformer", "MixinTransformerError\n", mixinFailure, "Bytecode Injection Failure (Mixin Conflict)",
     std::nullopt},
    {"mixin_injection", "Critical injection failure: @Inject\n", mixinFailure,
     "Bytecode Injection Failure (Mixin Conflict)", std::nullopt},
    {"mixin_apply", "MixinApplyError\n", mixinFailure, "Bytecode Injection Failure (Mixin Conflict)", std::nullopt},
    {"report_header", "---- Minecraft Crash Report ----\n", genericCrashReport, "Server Crash Report Generated",
     std::nullopt},
    {"report_description_alone", "Description: anything\n", genericCrashReport, "Server Crash Report Generated",
     std::nullopt},
    // Earlier signatures win over earlier lines.
    {"signature_order_beats_line_order", with_line_at(60, 10, "Java heap space") + "ModResolutionException\n",
     missingDependency, "Missing Mod Dependency: Required Library", std::nullopt},
    {"report_loses_to_any_signature", "---- Minecraft Crash Report ----\nDescription: x\nMixinApplyError\n",
     mixinFailure, "Bytecode Injection Failure (Mixin Conflict)", std::nullopt},
    {"case_sensitive", "java heap space\nmodresolutionexception\n", unknown, "No Crashes Detected", std::nullopt},
    {"empty_text", "", unknown, "No Crashes Detected", std::nullopt},
    {"blank_lines", "\n\n\r\n   \n", unknown, "No Crashes Detected", std::nullopt},
    {"healthy_log", numbered_lines(40), unknown, "No Crashes Detected", std::nullopt},
};

// Adds nothing to its base; it names the suite and fixes the type that GetParam() returns.
class Signatures : public testing::TestWithParam<SignatureCase> {};

TEST_P(Signatures, DiagnoseTheFirstSignatureAnyLineShows) {
  const SignatureCase& c = GetParam();
  const CrashAnalysis analysis = analyze_crash_log(c.text, "logs/latest.log");
  EXPECT_EQ(analysis.category, c.category);
  // No row states this flag, since it follows from the category: everything except unknown is a
  // crash.
  EXPECT_EQ(analysis.is_crash, c.category != unknown);
  EXPECT_EQ(analysis.title, c.title);
  EXPECT_EQ(analysis.primary_action, c.action);
  // These two fields stay empty for every row, whatever was recognised.
  EXPECT_TRUE(analysis.secondary_actions.empty());
  EXPECT_TRUE(analysis.sanitized_log.empty());
  // An unrecognised text has no line to quote, so the details and the relevant lines must be empty
  // and the summary is a fixed sentence.
  if (c.category == unknown) {
    EXPECT_EQ(analysis.plain_english_summary, "No known fatal crash signatures were found in the server logs.");
    EXPECT_TRUE(analysis.technical_details.empty());
    EXPECT_TRUE(analysis.relevant_log_lines.empty());
  } else {
    // Only the beginning is checked here, because the quoted line differs from row to row; whole
    // quotes are compared in later tests.
    EXPECT_TRUE(analysis.technical_details.starts_with("Detected in logs/latest.log: "));
    EXPECT_FALSE(analysis.relevant_log_lines.empty());
  }
}

// The lambda puts the row's name in place of an index, so a failure reads as
// Cases/Signatures.DiagnoseTheFirstSignatureAnyLineShows/memory_gc.
INSTANTIATE_TEST_SUITE_P(Cases, Signatures, testing::ValuesIn(kSignatureCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct SummaryCase {
  const char* name;
  std::string text;
  std::string summary;
};

// Pairs of rows show the same diagnosis with and without a name in the line. An unnamed dependency
// gets a sentence of its own, whereas an unnamed config file keeps the sentence and puts "config
// file" where the path would be. In the Java row, class file version 66.0 becomes Java 22, since
// 66 - 44 = 22.
const SummaryCase kSummaryCases[] = {
    {"missing_named",
     "requires any version of fabric-api, which is missing!\n",
     "The server failed to start because the mod 'fabric-api' (or one of its required dependencies) is missing "
     "from the mods folder."},
    {"missing_unnamed", "ModResolutionException\n", "The server is missing a required mod dependency to start."},
    {"java", "UnsupportedClassVersionError (class file version 66.0)\n",
     "A mod or server jar was compiled for Java 22, but the server is running an older Java version."},
    {"config_named", "Failed to parse config file config/x.toml\n",
     "A configuration file (config/x.toml) contains invalid syntax and crashed the server."},
    {"config_unnamed", "Failed to parse config\n",
     "A configuration file (config file) contains invalid syntax and crashed the server."},
    {"duplicates", "Found duplicate mods\n", "Multiple versions of the same mod were found in the mods directory."},
    {"eula", "Failed to load eula.txt\n", "The server stopped because the Minecraft EULA has not been accepted."},
};

class Summaries : public testing::TestWithParam<SummaryCase> {};

// The source name "x" is arbitrary, as the expected summaries do not mention the source.
TEST_P(Summaries, NameWhatTheLineSays) {
  EXPECT_EQ(analyze_crash_log(GetParam().text, "x").plain_english_summary, GetParam().summary);
}

INSTANTIATE_TEST_SUITE_P(Cases, Summaries, testing::ValuesIn(kSummaryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The text ends its lines with CR LF, and neither the quote nor the collected lines may keep the
// carriage return. The quote covers the full line with its time stamp, not just the part that
// matched. The match is on the second of three lines, so the window takes one line before it and
// is cut off after "b".
TEST(CrashSignatures, QuoteTheSourceAndTheWholeLine) {
  const CrashAnalysis analysis =
      analyze_crash_log("a\r\n[12:00] java.lang.OutOfMemoryError: Java heap space\r\nb\r\n", "crash-1.txt");
  EXPECT_EQ(analysis.technical_details, "Detected in crash-1.txt: [12:00] java.lang.OutOfMemoryError: Java heap space");
  EXPECT_EQ(analysis.relevant_log_lines,
            (std::vector<std::string>{"a", "[12:00] java.lang.OutOfMemoryError: Java heap space", "b"}));
}

// Fabric opens its report with a heading; the line naming the missing mod
// follows within the window, and that is the line worth quoting.
TEST(CrashSignatures, AMissingDependencyQuotesTheLineNamingTheCause) {
  struct Case {
    const char* name;
    std::string text;
    std::string quoted;
    std::string title;
    std::string first_relevant;
  };
  // This line matches the missing-dependency signature by itself but names no mod, so quoting it
  // would not tell the reader what to install.
  const std::string heading = "A potential solution has been determined, this may resolve your problem:";
  // The leading tab belongs to the expected quote: lines are quoted without trimming.
  const std::string cause =
      "\t - Mod 'Crash Helper' (crash-helper) 1.0.0 requires any version of dravik-test-mod, which is missing!";
  // In the first case the cause stands three lines below the heading and replaces it in the quote.
  // In the second, eight filler lines push it to the ninth line after the heading, which is past
  // the window, so the heading stays quoted and the title falls back to "Required Library". In the
  // third the cause comes first and is itself the matching line.
  const Case cases[] = {
      {"heading, hint, then the cause",
       "Description: Mod resolution failed\n" + heading + "\n\t - Install dravik-test-mod, any version.\nMore details:\n" +
           cause + "\n\tat net.fabricmc.loader.impl.FabricLoaderImpl.load(FabricLoaderImpl.java:195)\n",
       cause, "Missing Mod Dependency: dravik-test-mod", "Description: Mod resolution failed"},
      {"a cause past the window leaves the heading quoted",
       heading + "\n" + numbered_lines(8) + cause + "\n", heading, "Missing Mod Dependency: Required Library", heading},
      {"a matching line naming the cause itself", cause + "\n" + heading + "\n", cause,
       "Missing Mod Dependency: dravik-test-mod", cause},
  };
  for (const Case& c : cases) {
    const CrashAnalysis analysis = analyze_crash_log(c.text, "crash-1.txt");
    EXPECT_EQ(analysis.category, missingDependency) << c.name;
    EXPECT_EQ(analysis.technical_details, "Detected in crash-1.txt: " + c.quoted) << c.name;
    EXPECT_EQ(analysis.title, c.title) << c.name;
    // The window still opens at the first matching line.
    ASSERT_FALSE(analysis.relevant_log_lines.empty()) << c.name;
    // Quoting a later line must not move the window. In the first case it still starts one line
    // above the heading, at "Description: Mod resolution failed", and not one line above the
    // cause.
    EXPECT_EQ(analysis.relevant_log_lines.front(), c.first_relevant) << c.name;
  }
}

// The text has line_count lines with the trigger at match_at. All positions count from zero, and
// last is itself part of the expected range. The trigger also settles the width, because each
// signature has its own. For "Java heap space" the width is 4, so a match at 10 gives 9 to 13: one
// line before, the match and three after.
struct RelevantCase {
  const char* name;
  int line_count;
  int match_at;
  std::string_view trigger;
  int first;
  int last;
};

// The line before, the matching line and width - 1 lines after, cut at both ends.
const RelevantCase kRelevantCases[] = {
    {"first_line", 30, 0, "Java heap space", 0, 3},
    {"last_line", 30, 29, "Java heap space", 28, 29},
    {"middle_width_4", 30, 10, "Java heap space", 9, 13},
    {"middle_width_6", 30, 10, "Failed to parse config", 9, 15},
    {"middle_width_8", 30, 10, "MixinApplyError", 9, 17},
    {"report_width_15", 30, 10, "Description: x", 9, 24},
    {"cut_at_end", 12, 10, "Description: x", 9, 11},
};

class RelevantLines : public testing::TestWithParam<RelevantCase> {};

// Takes the expected lines from split_log_lines, so a fault in splitting would show on both sides
// here; the split table below tests that function by itself.
TEST_P(RelevantLines, SurroundTheMatchingLine) {
  const RelevantCase& c = GetParam();
  const std::string text = with_line_at(c.line_count, c.match_at, c.trigger);
  const CrashAnalysis analysis = analyze_crash_log(text, "x");
  // The lines are views into text, which therefore has to be a named variable that outlives them.
  const auto lines = split_log_lines(text);
  // The end iterator is exclusive, hence the + 1 to include line c.last.
  std::vector<std::string> expected(lines.begin() + c.first, lines.begin() + c.last + 1);
  EXPECT_EQ(analysis.relevant_log_lines, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RelevantLines, testing::ValuesIn(kRelevantCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct SplitCase {
  const char* name;
  std::string_view text;
  std::vector<std::string_view> lines;
};

// A line ends at a line feed, and one carriage return directly before it is dropped with it. So
// "a\r\r\n" leaves "a\r", and the "\r" in "c\r" stays because no line feed follows. A final line
// feed does not open another line: "\n\n" is two empty lines and not three, and an empty text has
// none.
const SplitCase kSplitCases[] = {
    {"empty", "", {}},
    {"single_feed", "\n", {""}},
    {"no_final_feed", "a\nb", {"a", "b"}},
    {"final_feed", "a\nb\n", {"a", "b"}},
    {"crlf", "a\r\nb\r\n", {"a", "b"}},
    {"lone_cr_kept", "a\rb\nc\r", {"a\rb", "c\r"}},
    {"double_cr", "a\r\r\n", {"a\r"}},
    {"blank_lines", "\n\n", {"", ""}},
};

class SplitLines : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitLines, EndAtLineFeeds) { EXPECT_EQ(split_log_lines(GetParam().text), GetParam().lines); }

INSTANTIATE_TEST_SUITE_P(Cases, SplitLines, testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Position 5 lies past a list of two lines and must give an empty result instead of reading beyond
// the end. At position 0 with width 1 there is no line before and none is wanted after, so only
// "a" remains.
TEST(CrashSignatures, CollectRelevantLinesOutsideTheText) {
  const std::vector<std::string_view> lines = {"a", "b"};
  EXPECT_TRUE(collect_relevant_lines(lines, 5, 4).empty());
  EXPECT_EQ(collect_relevant_lines(lines, 0, 1), (std::vector<std::string>{"a"}));
}

// The matching line and its context are given separately because they are not searched alike: the
// line itself comes first, and one of the patterns is not applied to the context.
struct DependencyCase {
  const char* name;
  std::string_view line;
  std::vector<std::string> context;
  std::optional<std::string> dependency;
};

// The letter that starts many row names marks the pattern under test. In a_before_d both patterns
// fit one line, and the earlier one yields "first". The d pattern, an unquoted id before "which is
// missing", counts only on the matching line, as d_not_in_context shows. In an install hint the
// words "version", "any" and "mod" are not taken for ids; the search then goes on, so "- Install
// any version; mod 'kotlin' which is missing" still gives "kotlin". Context lines are read in
// order, hence "one" before "two".
const DependencyCase kDependencyCases[] = {
    {"a_requires_mod", "Mod 'X' requires mod 'qsl' version 6", {}, "qsl"},
    {"a_requires_version_of_mod", "requires version 2.0 of mod 'foo', but only 1.9", {}, "foo"},
    {"b_requires_quoted", "Mod rei requires 'architectury' 13.0.0 or above", {}, "architectury"},
    {"c_mod_id", "\tMod ID: 'geckolib', Requested by: 'alexsmobs'", {}, "geckolib"},
    {"d_which_is_missing", "requires any version of fabric-api, which is missing!", {}, "fabric-api"},
    {"d_without_any_version", "requires sodium, which is missing!", {}, "sodium"},
    {"a_before_d", "requires mod 'first', requires second, which is missing", {}, "first"},
    {"line_before_context", "requires 'here'", {"- Install there, any version."}, "here"},
    {"e_install_hint", "A potential solution", {"x", "\t - Install fabric-api, any version."}, "fabric-api"},
    {"e_install_mod_quoted", "x", {"- Install mod \"lithium\" (0.11)"}, "lithium"},
    {"e_install_at_end", "x", {"-Install jei"}, "jei"},
    {"e_install_then_period", "x", {"- Install 'sodium'."}, "sodium"},
    {"e_version_does_not_count", "x", {"- Install version 2"}, std::nullopt},
    {"e_any_does_not_count_f_goes_on",
     "x",
     {"- Install any version; mod 'kotlin' which is missing"},
     "kotlin"},
    {"e_mod_word_does_not_count", "x", {"- Install mod mod, now"}, std::nullopt},
    {"f_mod_which_is_missing", "x", {"depends on mod 'owo' which is missing"}, "owo"},
    {"c_in_context", "x", {"Mod ID: 'curios', Requested by"}, "curios"},
    {"b_in_context", "x", {"a requires 'cloth'"}, "cloth"},
    {"context_in_order", "x", {"Mod ID: 'one'", "Mod ID: 'two'"}, "one"},
    {"d_not_in_context", "x", {"requires foo, which is missing"}, std::nullopt},
    {"nothing", "Could not find required mod: x requires {y}", {"at somewhere"}, std::nullopt},
};

class DependencyIds : public testing::TestWithParam<DependencyCase> {};

// An id that cannot be found is an empty optional, which a whole analysis turns into the "Required
// Library" title seen in the signature table.
TEST_P(DependencyIds, ComeFromTheFirstPatternThatMatches) {
  const DependencyCase& c = GetParam();
  EXPECT_EQ(extract_dependency_id(c.line, c.context), c.dependency);
}

INSTANTIATE_TEST_SUITE_P(Cases, DependencyIds, testing::ValuesIn(kDependencyCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ConfigCase {
  const char* name;
  std::string_view line;
  std::optional<std::string> path;
};

// A path counts only directly after the word "in" or "file", when it starts with config and ends
// in .json or .toml. Backslashes become slashes, so config\\mymod\\settings.json comes out as
// config/mymod/settings.json. In "in /srv/config/x.json" the word is followed by /srv and not by
// config, so an absolute path is not cut down to a relative one.
const ConfigCase kConfigCases[] = {
    {"backslashes", "Failed to parse config in config\\mymod\\settings.json", "config/mymod/settings.json"},
    {"file_toml", "bad value in file config/create-common.toml, line 3", "config/create-common.toml"},
    {"dots_and_dashes", "in config/a.b-c_d/e.json", "config/a.b-c_d/e.json"},
    {"not_under_config", "Failed to parse config in mods/x.json", std::nullopt},
    {"other_extension", "Failed to parse config in config/x.yaml", std::nullopt},
    {"no_keyword", "config/x.json is broken", std::nullopt},
    {"absolute_path", "in /srv/config/x.json", std::nullopt},
};

class ConfigPaths : public testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigPaths, AreRelativeToTheServerFolder) {
  EXPECT_EQ(extract_config_path(GetParam().line), GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigPaths, testing::ValuesIn(kConfigCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The backup name is the full path with ".bak" added, which keeps it in the same folder. The
// expected value is wrapped in CrashRemediationAction so that two values of the variant type are
// compared.
TEST(CrashSignatures, ResetConfigBacksUpBeside) {
  EXPECT_EQ(reset_config_action("config/a.json"), CrashRemediationAction(ResetConfigFile{"config/a.json",
                                                                                        "config/a.json.bak"}));
}

struct JavaCase {
  const char* name;
  std::string_view line;
  std::int32_t major;
};

// Known versions map to the number less 44: 52 gives 8, 61 gives 17 and 65 gives 21. The rows for
// 50, 55 and 63 expect 17, the same answer as for a line without any version. A number too large
// for 32 bits also gives 17, while the largest that fits is still reduced by 44. Digits outside
// ASCII are not read as part of a version. When a line names two versions, the first decides,
// which is the one the class was compiled for in the usual Java message.
const JavaCase kJavaCases[] = {
    {"v52", "class file version 52.0", 8},
    {"v55_other", "class file version 55.0", 17},
    {"v60", "class file version 60.0", 16},
    {"v61", "class file version 61.0", 17},
    {"v63_other", "class file version 63.0", 17},
    {"v65", "class file version 65.0", 21},
    {"v66", "class file version 66.0", 22},
    {"v69", "class file version 69.0", 25},
    {"below_52", "class file version 50.0", 17},
    {"first_match_wins", "(class file version 65.0), only class file version 61.0", 21},
    {"none", "UnsupportedClassVersionError", 17},
    {"beyond_32_bits", "class file version 99999999999", 17},
    {"largest_32_bits", "class file version 2147483647", 2147483647 - 44},
    {"non_ascii_digits", "class file version \u0666\u0665", 17},
    {"mixed_digits", "class file version 6\u0665", 17},
};

class JavaMajors : public testing::TestWithParam<JavaCase> {};

TEST_P(JavaMajors, FollowTheClassFileVersion) {
  EXPECT_EQ(java_major_from_class_version(GetParam().line), GetParam().major);
}

INSTANTIATE_TEST_SUITE_P(Cases, JavaMajors, testing::ValuesIn(kJavaCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dravik::server::services::crash_analyzer
