#include "server/web/controllers/settings/legacy_server_properties.hpp"

#include <gtest/gtest.h>

#include "core/model/server_properties.hpp"

namespace dravik::server::web::controllers::settings {

namespace {

// The title becomes a motd the writer takes and the game reads as written.
TEST(LegacyMotd, TitlesBecomeValuesTheGameCanRead) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"A Minecraft Server", "A Minecraft Server"},
      {"two\r\nlines", "two  lines"},
      {"ends in \\", "ends in \\\\"},
      {"caf\\u00e9", "caf\\u00e9"},
      {"caf\\u00e", "caf\\\\u00e"},
      {"\\u \\uzzzz \\\\u0", "\\\\u \\\\uzzzz \\\\u0"},
  };
  for (const auto& [title, motd] : cases) {
    const std::string value = motd_value(title);
    EXPECT_EQ(value, motd) << title;
    EXPECT_TRUE(core::model::validate_property_entry("motd", value)) << title;
  }
}

}  // namespace
}  // namespace dravik::server::web::controllers::settings
