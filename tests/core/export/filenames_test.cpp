/*
 * Checks how a name given for a mod or pack becomes one plain file name with the right extension,
 * and when it is refused. Tables of input and expected output cover cut directories, replaced
 * characters and reserved device names. An input that ends in a slash leaves no name, so random
 * digits fill in, and is_random_name checks their shape.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/export/filenames.hpp"

namespace dravik::core::export_ {
namespace {

// "<prefix><8 lower-case hex digits><suffix>"
bool is_random_name(const std::string& name, std::string_view prefix, std::string_view suffix) {
  // The exact length is checked first, so the eight characters cut out below lie wholly between
  // prefix and suffix: "mod-" and ".jar" need 16 in all.
  if (name.size() != prefix.size() + 8 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  return name.substr(prefix.size(), 8).find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(SanitizeModFilename, OneSafeJarName) {
  // Both kinds of slash separate directories. A multi-byte letter gives one underscore, not one
  // per byte. The reserved name must be the whole stem, so con.txt becomes con.txt.jar without the
  // file_ prefix.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"..\\..\\evil.jar", "evil.jar"},
      {"../../evil.jar", "evil.jar"},
      {"C:\\mods\\my mod.jar", "my_mod.jar"},
      {"Mod", "Mod.jar"},
      {"a.JAR", "a.JAR"},
      {"x.txt", "x.txt.jar"},
      {"aux", "file_aux.jar"},
      {"LPT1.Jar", "file_LPT1.Jar"},
      {"com0.jar", "com0.jar"},
      {"con.txt", "con.txt.jar"},
      {"\xC3\x9Cn\xC3\xAF" "code.jar", "_n_code.jar"},
      {" ", "_.jar"},
      {"NUL.jar", "file_NUL.jar"},
  };
  for (const auto& [input, output] : cases) EXPECT_EQ(sanitize_mod_filename(input).value(), output) << input;
  EXPECT_EQ(sanitize_mod_filename("").error(), "filename is required");
  EXPECT_TRUE(is_random_name(sanitize_mod_filename("dir/").value(), "mod-", ".jar"));
  EXPECT_TRUE(is_random_name(sanitize_mod_filename("/").value(), "mod-", ".jar"));
  EXPECT_NE(sanitize_mod_filename("/").value(), sanitize_mod_filename("/").value());
}

TEST(SanitizePackFilename, OneSafeZipName) {
  // A .JAR ending is swapped for .zip, while a .Zip ending is kept as typed.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Textures.JAR", "Textures.zip"},
      {"pack", "pack.zip"},
      {"a.Zip", "a.Zip"},
      {"..\\x\\con.zip", "file_con.zip"},
      {"lpt9", "file_lpt9.zip"},
      {"com0", "com0.zip"},
      {"my pack (1).zip", "my_pack__1_.zip"},
      {"\xE2\x9C\x93.zip", "_.zip"},
  };
  for (const auto& [input, output] : cases) EXPECT_EQ(sanitize_pack_filename(input).value(), output) << input;
  EXPECT_EQ(sanitize_pack_filename("").error(), "filename is required");
  EXPECT_TRUE(is_random_name(sanitize_pack_filename("a\\").value(), "pack-", ".zip"));
}

// A name the file system could not hold (or not with a suffix added) is
// refused, not left to fail at the write.
TEST(SanitizeFilenames, RefuseNamesPastTheLimit) {
  // Four bytes short of the limit, so a four-byte extension lands exactly on it and one more
  // letter goes over.
  const std::string longest = std::string(kMaxFilenameBytes - 4, 'a');
  EXPECT_EQ(sanitize_mod_filename(longest + ".jar").value(), longest + ".jar");
  EXPECT_EQ(sanitize_pack_filename(longest + ".zip").value(), longest + ".zip");
  EXPECT_EQ(sanitize_mod_filename(longest + "a.jar").error(), kFilenameTooLong);
  EXPECT_EQ(sanitize_pack_filename("dir/" + std::string(256, 'b')).error(), kFilenameTooLong);
}

TEST(ReservedDeviceNames, ExactlyTheTwentyTwo) {
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL", "COM1", "COM9", "LPT1", "LPT9"}) {
    EXPECT_TRUE(is_reserved_device_name(name)) << name;
  }
  // The match is on exact upper case: con is not reserved here, though the mod sanitiser turns aux
  // into file_aux.jar.
  for (std::string_view name : {"COM0", "LPT0", "con", "CONX", "COM10", ""}) {
    EXPECT_FALSE(is_reserved_device_name(name)) << name;
  }
}

}  // namespace
}  // namespace dravik::core::export_
