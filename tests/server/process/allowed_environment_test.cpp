/*
 * Feeds copy_allowed_environment one mixed list and compares the whole result, so the names, the
 * values and the order of the entries that pass are all fixed.
 */
#include "server/process/allowed_environment.hpp"

#include <gtest/gtest.h>

namespace dravik::tests {
namespace {

TEST(AllowedEnvironmentTest, PassesOnlyTheBasicVariablesAsWritten) {
  // Path, tmp and userprofile pass in the spelling given, while PATHS is dropped although it
  // begins with an accepted name.
  const server::process::EnvironmentList panel{
      {"Path", "/usr/bin"}, {"JAVA_HOME", "/opt/java"}, {"HOME", "/root"},      {"LANG", "C.UTF-8"},
      {"tmp", "/tmp"},      {"TEMP", "/var/tmp"},       {"SystemRoot", "C:\\"}, {"userprofile", "u"},
      {"PATHS", "no"},      {"DRAVIK_SECRET", "s"},     {"", "empty"}};
  EXPECT_EQ(server::process::copy_allowed_environment(panel),
            (server::process::EnvironmentList{{"Path", "/usr/bin"},
                                              {"HOME", "/root"},
                                              {"tmp", "/tmp"},
                                              {"TEMP", "/var/tmp"},
                                              {"SystemRoot", "C:\\"},
                                              {"userprofile", "u"}}));
}

}  // namespace
}  // namespace dravik::tests
