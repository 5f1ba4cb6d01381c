/*
 * Finds a java program for a major version by trying one source after another, from the most
 * specific to the least. The JVM folders are listed once and used twice: first for the wanted
 * major, later for the newest of any major. JAVA_HOME likewise gets two chances, the second
 * without a version check. The result can therefore be another major than asked for, and in the
 * end just the bare name "java".
 */
#include "server/installer/java_search.hpp"

#include <array>
#include <string>

#include "core/text/whitespace.hpp"
#include "server/installer/java_version.hpp"

namespace dravik::server::installer {
namespace {

constexpr std::string_view kTovrinJavaHome = "TOVRIN_JAVA_HOME";
constexpr std::string_view kJavaHome = "JAVA_HOME";
constexpr std::string_view kBareJava = "java";
constexpr std::array<std::string_view, 2> kLocalRuntimeDirs{"server-data/runtimes", "runtimes"};

std::filesystem::path java_in(const std::filesystem::path& home) { return home / "bin" / "java"; }

bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

struct Candidate {
  std::filesystem::path java;
  JvmVersionKey key;
};

// Every entry E of the folders with a regular file at E/bin/java, in folder
// order then listing order; unreadable folders and entries are skipped.
std::vector<Candidate> jvm_candidates(const std::vector<std::filesystem::path>& dirs) {
  std::vector<Candidate> found;
  for (const auto& dir : dirs) {
    std::error_code error;
    std::filesystem::directory_iterator it(dir, error), end;
    // An error while stepping ends this folder's listing, but what was found so far is kept and
    // the next folder is still read.
    for (; !error && it != end; it.increment(error)) {
      auto java = java_in(it->path());
      if (!is_file(java)) continue;
      // The version is taken from the folder's name; no java is run to ask for it.
      found.push_back({std::move(java), jvm_version_key(it->path().filename().string())});
    }
  }
  return found;
}

std::optional<std::filesystem::path> matching_system_jvm(const std::vector<Candidate>& candidates,
                                                         std::uint8_t major) {
  const Candidate* best = nullptr;
  for (const auto& candidate : candidates) {
    if (candidate.key.major != major) continue;
    // Strictly greater, so on a tie the candidate listed first stays, and the order of the JVM
    // folders decides.
    if (!best || candidate.key.second > best->key.second) best = &candidate;
  }
  if (!best) return std::nullopt;
  return best->java;
}

std::optional<std::filesystem::path> newest_system_jvm(const std::vector<Candidate>& candidates) {
  const Candidate* best = nullptr;
  for (const auto& candidate : candidates) {
    // Compares whole keys, since candidates of different majors compete here.
    if (!best || candidate.key > best->key) best = &candidate;
  }
  if (!best) return std::nullopt;
  return best->java;
}

std::optional<std::filesystem::path> local_runtime(const JavaSearch& search, std::uint8_t major) {
  std::error_code error;
  auto base = search.working_dir.empty() ? std::filesystem::current_path(error) : search.working_dir;
  if (error) return std::nullopt;
  base = std::filesystem::absolute(base, error);
  for (const auto dir : kLocalRuntimeDirs) {
    // For major 21 this tries server-data/runtimes/jdk-21/bin/java, then runtimes/jdk-21/bin/java,
    // both below the base. to_string takes the small integer as a number, so the name gets "21"
    // and not a character.
    auto java = java_in(base / dir / ("jdk-" + std::to_string(major)));
    if (is_file(java)) return java;
  }
  return std::nullopt;
}

std::string folder_name(std::string_view home) {
  auto path = std::filesystem::path(core::text::trim(home));
  // A trailing slash leaves the filename empty: /opt/jdk-17/ becomes /opt/jdk-17 first, and the
  // answer is jdk-17.
  if (!path.has_filename()) path = path.parent_path();
  return path.filename().string();
}

}  // namespace

std::vector<std::filesystem::path> system_jvm_dirs() {
  return {"/usr/lib/jvm", "/usr/java", "/opt/java", "/Library/Java/JavaVirtualMachines"};
}

// A variable that is set but has no regular file at bin/java below it answers nullopt like an
// unset one, so a stale value lets the search go on.
std::optional<std::filesystem::path> java_from_home_var(const config::EnvLookup& env, std::string_view variable) {
  auto value = config::utf8_env(env, variable);
  if (!value) return std::nullopt;
  auto java = java_in(std::string(core::text::trim(*value)));
  if (!is_file(java)) return std::nullopt;
  return java;
}

std::filesystem::path find_java_executable(std::uint8_t major, const JavaSearch& search) {
  // Taken without a look at the version, so this variable overrides the wanted major.
  if (auto java = java_from_home_var(search.env, kTovrinJavaHome)) return *java;
  const auto candidates = jvm_candidates(search.jvm_dirs);
  if (auto java = matching_system_jvm(candidates, major)) return *java;
  if (auto java = local_runtime(search, major)) return *java;
  const auto java_home = java_from_home_var(search.env, kJavaHome);
  if (java_home) {
    const auto value = config::utf8_env(search.env, kJavaHome);
    // Judged by the home's own folder name, like the JVM folders: digits
    // elsewhere in the path (/home/user2/...) say nothing about the version.
    if (value && jvm_version_key(folder_name(*value)).major == major) return *java_home;
  }
  if (auto java = newest_system_jvm(candidates)) return *java;
  // Reached when no JVM folder held a java at all; a JAVA_HOME of another or unknown major is
  // still preferred to the bare name.
  if (java_home) return *java_home;
  return std::filesystem::path(kBareJava);
}

}  // namespace dravik::server::installer
