/*
 * The tests check how a game version and a JVM folder name turn into numbers, and which java
 * executable a search picks. Tables hold the inputs and the expected values. Each search case
 * builds its own tree in a temporary folder and passes the JVM folders, the environment and the
 * working folder in one JavaSearch value. Environment lookups go to a lambda over a map, so
 * variables set on the machine do not reach the search.
 */
#include <gtest/gtest.h>

#include <map>

#include "server/installer/java_search.hpp"
#include "server/installer/java_version.hpp"
#include "tests/fixtures/fake_server_control.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/server/log_capture.hpp"

namespace dravik::server::installer {
namespace {

namespace fs = std::filesystem;

TEST(JavaVersionTest, RequiredMajorFollowsTheGameVersion) {
  // The rows sit on both sides of each boundary: 1.16.5 gives 8 and 1.17 gives 17, 1.20.4 gives 17
  // and 1.20.5 gives 21. A suffix does not move the boundary, so 1.20.5-pre1 is 21 and 1.20.4-rc1
  // is 17. With an unreadable third part the first two still decide (1.20.x is 17), but 1.x falls
  // to 21.
  const std::vector<std::pair<std::string, int>> cases = {
      {"1.8.9", 8},        {"1.16.5", 8},       {"1.17", 17},       {"1.17.1", 17},     {"1.18.2", 17},
      {"1.19.4", 17},      {"1.20", 17},        {"1.20.4", 17},     {"1.20.5", 21},     {"1.20.6", 21},
      {"1.21", 21},        {"1.21.4", 21},      {"1.20.5-pre1", 21}, {"1.20.4-rc1", 17}, {"1.18-rc1", 17},
      {"1.21-pre1", 21},   {"24w14a", 21},      {"", 21},           {"1.20.x", 17},     {"26.1", 21},
      {"1.x", 21},         {"+1.+16", 8},
  };
  for (const auto& [version, major] : cases) EXPECT_EQ(required_java_major(version), major) << version;
}

TEST(JavaVersionTest, UnplacedIdsWarn) {
  tests::LogCapture logs;
  EXPECT_EQ(required_java_major("26.1"), 21);
  // 21 is also the right answer for known versions, so the number alone cannot show that it was a
  // fallback; the log line does.
  EXPECT_NE(logs.lines().find("Cannot tell which Java Minecraft 26.1 needs; using Java 21"), std::string::npos);
  tests::LogCapture quiet;
  EXPECT_EQ(required_java_major("1.21.4"), 21);
  EXPECT_EQ(quiet.lines().find("Cannot tell"), std::string::npos);
}

TEST(JavaVersionTest, VersionKeyOfJvmFolderNames) {
  // The key is the first two numbers found in the name, so amd64 adds 64 to the key of
  // java-17-openjdk-amd64. A leading 1 followed by another number is dropped: java-1.8.0 becomes
  // 8, 0. A lone 1 stays 1, a name without digits gives 0, 0, and a digit run too large for
  // std::int64_t is passed over.
  const std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> cases = {
      {"java-17-openjdk-amd64", 17, 64}, {"jdk-21.0.2+13", 21, 0}, {"java-1.8.0-openjdk", 8, 0},
      {"jdk1.8.0_392", 8, 0},            {"jre8", 8, 0},           {"default-java", 0, 0},
      {"1", 1, 0},                       {"x99999999999999999999y7", 7, 0},
  };
  for (const auto& [name, major, second] : cases) {
    EXPECT_EQ(jvm_version_key(name), (JvmVersionKey{major, second})) << name;
  }
}

// One search over fixture trees: folders under `jvm` (each with bin/java
// unless marked "!"), local runtimes, environment.
struct SelectionCase {
  const char* name;
  std::vector<std::string> jvm;  // "!name" has no bin/java
  std::vector<std::string> local;  // relative java homes under the working folder
  std::map<std::string, std::string> env;  // "@" stands for the tree's folder
  // Narrowed to std::uint8_t at the call, so a row must stay within 0 to 255.
  int major;
  std::string expected;  // relative to the tree, or "java"
};

// Neighbouring rows settle one step of the order each. With JAVA_HOME at jdk-17, a request for 17
// takes it ahead of java-21-openjdk, while a request for 21 takes java-11-openjdk first and
// reaches jdk-17 only when there is no JVM folder.
TEST(JavaSearchTest, PicksByTheOrderOfTheSearch) {
  const std::vector<SelectionCase> cases = {
      {"nothing installed", {}, {}, {}, 17, "java"},
      {"TOVRIN_JAVA_HOME wins whatever its version",
       {"java-17-openjdk-amd64"}, {}, {{"TOVRIN_JAVA_HOME", " @tovrin "}}, 17, "tovrin/bin/java"},
      {"matching system JVM: the larger second number",
       {"jdk-21.0.2", "openjdk-21-amd64"}, {}, {}, 21, "jvm/openjdk-21-amd64/bin/java"},
      {"a 1.8 folder is Java 8", {"java-1.8.0-openjdk"}, {}, {}, 8, "jvm/java-1.8.0-openjdk/bin/java"},
      {"a folder without bin/java is never chosen",
       {"!java-17-openjdk", "java-11-openjdk"}, {}, {}, 17, "jvm/java-11-openjdk/bin/java"},
      {"newest system JVM when none matches",
       {"java-11-openjdk", "java-8-openjdk"}, {}, {}, 17, "jvm/java-11-openjdk/bin/java"},
      {"local runtimes before a mismatching system JVM",
       {"java-11-openjdk"}, {"work/server-data/runtimes/jdk-17", "work/runtimes/jdk-17"}, {}, 17,
       "work/server-data/runtimes/jdk-17/bin/java"},
      {"the second local runtime folder", {}, {"work/runtimes/jdk-21"}, {}, 21, "work/runtimes/jdk-21/bin/java"},
      {"JAVA_HOME naming the major beats the newest JVM",
       {"java-21-openjdk"}, {"jdk-17"}, {{"JAVA_HOME", "@jdk-17"}}, 17, "jdk-17/bin/java"},
      {"JAVA_HOME of another major only after the JVM folders",
       {"java-11-openjdk"}, {"jdk-17"}, {{"JAVA_HOME", "@jdk-17"}}, 21, "jvm/java-11-openjdk/bin/java"},
      {"JAVA_HOME as a last resort", {}, {"jdk-17"}, {{"JAVA_HOME", "@jdk-17"}}, 21, "jdk-17/bin/java"},
      {"a home without bin/java is skipped", {}, {}, {{"TOVRIN_JAVA_HOME", "@missing"}}, 21, "java"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tests::TempDir tree;
    fs::create_directories(tree / "jvm");
    fs::create_directories(tree / "work");
    for (const auto& entry : c.jvm) {
      // The folder carries a matching name but holds no executable, so a choice by name alone
      // would fail its row.
      if (entry.starts_with('!')) {
        fs::create_directories(tree / "jvm" / entry.substr(1));
      } else {
        // Folders get the same 17.0.9 whatever their name says, java-11-openjdk included, so the
        // expected picks follow from the names.
        tests::make_fake_java_home(tree / "jvm" / entry, "17.0.9");
      }
    }
    for (const auto& home : c.local) tests::make_fake_java_home(tree / home, "17.0.9");
    // Present in each tree, yet the first row still expects plain java: this home counts only when
    // a variable points to it.
    tests::make_fake_java_home(tree / "tovrin", "11.0.2");
    std::map<std::string, std::string> env;
    for (auto [name, value] : c.env) {
      // Only the @ is replaced, so " @tovrin " keeps its blanks around the full path and the
      // search has to cope with them.
      if (const auto at = value.find('@'); at != std::string::npos) value.replace(at, 1, tree.path().string() + "/");
      env[name] = value;
    }
    // The folder "absent" is not created, so each row also runs over a JVM folder that does not
    // exist.
    JavaSearch search{.jvm_dirs = {tree / "jvm", tree / "absent"},
                      .env = [env](std::string_view name) -> std::optional<std::string> {
                        auto found = env.find(std::string(name));
                        if (found == env.end()) return std::nullopt;
                        return found->second;
                      },
                      .working_dir = tree / "work"};
    const auto found = find_java_executable(static_cast<std::uint8_t>(c.major), search);
    EXPECT_EQ(found, c.expected == "java" ? fs::path("java") : tree / c.expected);
  }
}

}  // namespace
}  // namespace dravik::server::installer
