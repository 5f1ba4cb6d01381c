/*
 * Checks parse_properties_file against real files in a temporary folder, first for the map it
 * returns and then for the error code it gives. One test feeds small texts through a single file
 * and compares whole maps, so an extra key fails as surely as a missing one. The other goes
 * through inputs that are refused, plus one at the exact size limit that is accepted.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "server/services/import/import_properties.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::server::services {
namespace {

using Properties = std::map<std::string, std::string>;

TEST(ImportProperties, ParsesKeyValueLinesByTheSimpleRules) {
  struct Case {
    std::string name;
    std::string text;
    Properties expected;
  };
  const std::vector<Case> cases = {
      {"spaces around = and after the value", "level-name = My World \n", {{"level-name", "My World"}}},
      {"comments and a bare word are skipped", "#motd=hash\n!motd=bang\nmotd\n  # indented=comment\n", {}},
      {"split at the first =", "motd=a=b\n", {{"motd", "a=b"}}},
      {"CRLF lines and a last line without newline", "a=1\r\nb=2", {{"a", "1"}, {"b", "2"}}},
      {"a later line replaces an earlier one", "motd=first\nmotd=second\n", {{"motd", "second"}}},
      {"keys keep their case", "MOTD=upper\nmotd=lower\n", {{"MOTD", "upper"}, {"motd", "lower"}}},
      {"no escapes, no continuations", "motd=a\\\nb\\u0041=c\n", {{"motd", "a\\"}, {"b\\u0041", "c"}}},
      {"empty key and empty value", "=x\ny=\n", {{"", "x"}, {"y", ""}}},
      {"blank lines", "\n\n   \n\t\nk=v\n", {{"k", "v"}}},
  };
  tests::TempDir dir;
  for (const auto& c : cases) {
    const auto file = dir.write("server.properties", c.text);
    const auto parsed = parse_properties_file(file);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.expected) << c.name;
  }
}

TEST(ImportProperties, FailsOnWhatIsNotReadableUtf8Text) {
  tests::TempDir dir;
  // The byte 0xe9 opens a multi-byte UTF-8 sequence that the newline breaks off.
  const auto latin1 = dir.write("latin1.properties", "motd=caf\xe9\n");
  const auto big = dir.write("big.properties", std::string(kMaxPropertiesFileBytes + 1, '#'));
  // The tail is four bytes, a newline and a=b, so the file is exactly kMaxPropertiesFileBytes
  // long. The limit is inclusive: this file parses, while one byte more gives EFBIG.
  const auto at_cap = dir.write("cap.properties", std::string(kMaxPropertiesFileBytes - 4, '#') + "\na=b");
  std::filesystem::create_directories(dir / "folder.properties");
  ASSERT_EQ(::mkfifo((dir / "fifo.properties").c_str(), 0600), 0);

  struct Case {
    std::filesystem::path path;
    int error;
  };
  const std::vector<Case> cases = {
      {latin1, EILSEQ},
      {big, EFBIG},
      {dir / "missing.properties", ENOENT},
      {dir / "folder.properties", EINVAL},
      {dir / "fifo.properties", EINVAL},  // answers at once, no writer needed
  };
  for (const auto& c : cases) {
    const auto parsed = parse_properties_file(c.path);
    ASSERT_FALSE(parsed) << c.path;
    EXPECT_EQ(parsed.error().value(), c.error) << c.path << ": " << parsed.error().message();
  }
  const auto whole = parse_properties_file(at_cap);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, (Properties{{"a", "b"}}));
}

}  // namespace
}  // namespace dravik::server::services
