#include "server/services/mods/mod_file_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace dravik::server::services {
namespace {

// The name rules themselves are core::export_'s (tested there); here: the
// refusal as the mod service reports it, and names that must never reach the
// mods folder in a form the rest of the service treats specially.
TEST(ModFileNames, ServiceFormOfTheSanitiser) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"../../evil.jar", "evil.jar"},
      {"con.jar", "file_con.jar"},
      {"x.jar.disabled", "x.jar.disabled.jar"},  // never the disabled form of another jar
      {"..", "...jar"},
  };
  for (const auto& [input, output] : cases) EXPECT_EQ(sanitize_mod_filename(input).value(), output) << input;

  const auto refused = sanitize_mod_filename("");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ModServiceError::bad_request("filename is required"));
}

TEST(ModFileNames, OnlySafeFormsAreSanitised) {
  for (std::string_view name : {"a.jar", "A.JAR", "file_con.jar"}) EXPECT_TRUE(is_sanitised_mod_filename(name)) << name;
  for (std::string_view name : {"", "../x.jar", "con.jar", "a", "my mod.jar", "a.jar.disabled", "d/a.jar"}) {
    EXPECT_FALSE(is_sanitised_mod_filename(name)) << name;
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
}

}  // namespace
}  // namespace dravik::server::services
