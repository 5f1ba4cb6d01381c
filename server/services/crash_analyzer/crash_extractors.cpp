// What a matching log line names: the missing mod, the broken configuration
// file, the Java release a class file needs.
#include <algorithm>
#include <charconv>

#include "core/text/pattern.hpp"
#include "server/services/crash_analyzer/crash_signatures.hpp"

namespace dravik::server::services::crash_analyzer {
namespace {

using core::text::Pattern;

// Matches "requires mod 'sodium'" as well as "requires version 0.5 of mod 'sodium'"; the version
// has to be a single word without spaces. The id is read from the group named dep, a name the
// dependency patterns share.
constexpr std::string_view kRequiresMod = R"re(requires (?:version [^ ]+ of )?mod '(?P<dep>[a-zA-Z0-9_\-]+)')re";
constexpr std::string_view kRequiresQuoted = R"re(requires '(?P<dep>[a-zA-Z0-9_\-]+)')re";
constexpr std::string_view kModId = R"re(Mod ID: '(?P<dep>[a-zA-Z0-9_\-]+)')re";
constexpr std::string_view kWhichIsMissing =
    R"re(requires (?:any version of )?(?P<dep>[a-zA-Z0-9_\-]+), which is missing)re";
// An optional "mod " is stepped over, so "- Install mod sodium, version 0.5" gives "sodium".
// Without it the word right after "Install" is taken, which is why the result is checked against
// kNotIds.
constexpr std::string_view kInstallHint =
    R"re(-\s*Install (?:mod )?['"]?(?P<dep>[a-zA-Z0-9_\-]+)['"]?(?:,|\s|\(|$|\.))re";
constexpr std::string_view kModWhichIsMissing = R"re(mod '(?P<dep>[a-zA-Z0-9_\-]+)' which is missing)re";
constexpr std::string_view kConfigPath =
    R"re((?:in|file) (?P<path>config[/\\][a-zA-Z0-9_\-\./\\]+\.(?:json|toml)))re";
constexpr std::string_view kClassFileVersion = R"re(class file version (?P<ver>\d+))re";

// Words an install hint can put where the id stands ("- Install version 2").
constexpr std::array<std::string_view, 3> kNotIds = {"version", "mod", "any"};

constexpr std::int32_t kDefaultJavaMajor = 17;
// Class file versions from 66 (Java 22) on follow the Java release.
constexpr std::int32_t kClassVersionOffset = 44;
constexpr std::int32_t kFirstOffsetVersion = 66;

struct Patterns {
  Pattern requires_mod{kRequiresMod};
  Pattern requires_quoted{kRequiresQuoted};
  Pattern mod_id{kModId};
  Pattern which_is_missing{kWhichIsMissing};
  Pattern install_hint{kInstallHint};
  Pattern mod_which_is_missing{kModWhichIsMissing};
  Pattern config_path{kConfigPath};
  Pattern class_file_version{kClassFileVersion};
};

// The patterns are compiled on the first call and reused afterwards. Initialising a function's
// static is done once even when several threads arrive together.
const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// The text of the named group of the first match, or none.
std::optional<std::string> group_text(const Pattern& pattern, std::string_view line, const char* name) {
  const auto match = pattern.find(line);
  if (!match) return std::nullopt;
  const auto group = match->group(pattern.group_number(name));
  if (!group) return std::nullopt;
  return std::string(*group);
}

// The order of the list decides which pattern wins, not where the matches stand in the line.
std::optional<std::string> first_dependency(std::string_view line, std::initializer_list<const Pattern*> in_turn) {
  for (const Pattern* pattern : in_turn) {
    if (auto dependency = group_text(*pattern, line, "dep")) return dependency;
  }
  return std::nullopt;
}

}  // namespace

// The matched line is asked first, since it is the closest to the error. The context lines are
// searched in their order when it names no mod, and the first one that yields an id ends the
// search.
std::optional<std::string> extract_dependency_id(std::string_view line, std::span<const std::string> context) {
  const Patterns& p = patterns();
  if (auto dependency =
          first_dependency(line, {&p.requires_mod, &p.requires_quoted, &p.mod_id, &p.which_is_missing})) {
    return dependency;
  }
  for (const std::string& other : context) {
    if (auto hint = group_text(p.install_hint, other, "dep")) {
      // A rejected hint does not end the work on this context line: the patterns below still get
      // their turn on it.
      if (std::ranges::find(kNotIds, *hint) == kNotIds.end()) return hint;
    }
    if (auto dependency = first_dependency(other, {&p.mod_which_is_missing, &p.mod_id, &p.requires_quoted})) {
      return dependency;
    }
  }
  return std::nullopt;
}

std::optional<std::string> extract_config_path(std::string_view line) {
  auto path = group_text(patterns().config_path, line, "path");
  // Windows separators become "/", so "config\a\b.toml" turns into "config/a/b.toml", with the
  // "config/" prefix that confined_config_path demands.
  if (path) std::ranges::replace(*path, '\\', '/');
  return path;
}

CrashRemediationAction reset_config_action(std::string_view path) {
  return ResetConfigFile{std::string(path), std::string(path) + ".bak"};
}

// Falls back to Java 17 when the line names no class file version or when the number overflows 32
// bits.
std::int32_t java_major_from_class_version(std::string_view line) {
  const auto digits = group_text(patterns().class_file_version, line, "ver");
  if (!digits) return kDefaultJavaMajor;
  std::int32_t version = 0;
  const char* end = digits->data() + digits->size();
  const auto [ptr, error] = std::from_chars(digits->data(), end, version);
  // Unicode digits match \d too; only ASCII ones name a version.
  if (error != std::errc{} || ptr != end) return kDefaultJavaMajor;
  // From 66 on the release is computed: 67 - 44 gives Java 23.
  switch (version) {
    case 52: return 8;
    case 60: return 16;
    case 61: return 17;
    case 65: return 21;
    default: return version >= kFirstOffsetVersion ? version - kClassVersionOffset : kDefaultJavaMajor;
  }
}

}  // namespace dravik::server::services::crash_analyzer
