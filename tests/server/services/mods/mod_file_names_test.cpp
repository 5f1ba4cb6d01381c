#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "server/services/mods/mod_file_names.hpp"

namespace dravik::server::services {
namespace {

TEST(ModFileNames, SafeJarNamesAndTheRefusal) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"..\\..\\evil.jar", "evil.jar"},
      {"../../evil.jar", "evil.jar"},
      {"C:\\mods\\my mod.jar", "my_mod.jar"},
      {"Mod", "Mod.jar"},
      {"a.JAR", "a.JAR"},
      {"x.txt", "x.txt.jar"},
      {"aux", "file_aux.jar"},
      {"con.jar", "file_con.jar"},
      {"LPT1.Jar", "file_LPT1.Jar"},
      {"com0.jar", "com0.jar"},
      {"con.txt", "con.txt.jar"},
      {"\xC3\x9Cn\xC3\xAF" "code.jar", "_n_code.jar"},
      {" ", "_.jar"},
      {"x.jar.disabled", "x.jar.disabled.jar"},
      {".tmp.abc", ".tmp.abc.jar"},
  };
  for (const auto& [input, output] : cases) EXPECT_EQ(sanitize_mod_filename(input).value(), output) << input;

  const auto refused = sanitize_mod_filename("");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ModServiceError::bad_request("filename is required"));

  for (std::string_view name : {"dir/", "/", "a\\"}) {
    const std::string safe = sanitize_mod_filename(name).value();
    ASSERT_EQ(safe.size(), 16u) << safe;
    EXPECT_TRUE(safe.starts_with("mod-") && safe.ends_with(".jar")) << safe;
    EXPECT_EQ(safe.substr(4, 8).find_first_not_of("0123456789abcdef"), std::string::npos) << safe;
  }
}

TEST(ModFileNames, ReservedDeviceNamesAreTheTwentyTwo) {
  int reserved = 0;
  for (std::string_view stem : {"CON", "PRN", "AUX", "NUL"}) reserved += is_reserved_device_name(stem);
  for (char digit = '0'; digit <= '9'; ++digit) {
    reserved += is_reserved_device_name(std::string("COM") + digit);
    reserved += is_reserved_device_name(std::string("LPT") + digit);
  }
  EXPECT_EQ(reserved, 22);
  for (std::string_view stem : {"COM0", "LPT0", "con", "COM10", "CONX", ""}) {
    EXPECT_FALSE(is_reserved_device_name(stem)) << stem;
  }
}

}  // namespace
}  // namespace dravik::server::services
