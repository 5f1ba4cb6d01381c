#include "server/process/network_properties.hpp"

#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.hpp"

namespace dravik::tests {
namespace {

struct OverrideCase {
  const char* name;
  std::string text;
  std::string kept;  // what stays before the two forced lines
};

class ForceNetworkPropertiesTest : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(ForceNetworkPropertiesTest, RemovesEveryLineTheGameReadsAsPortOrAddress) {
  EXPECT_EQ(server::process::force_network_properties(GetParam().text, 25570),
            GetParam().kept + "server-port=25570\nserver-ip=127.0.0.1");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForceNetworkPropertiesTest,
    ::testing::Values(
        OverrideCase{"empty", "", ""},
        OverrideCase{"plain", "motd=Hi\nserver-ip=0.0.0.0\nserver-port=1\nmax-players=5\n", "motd=Hi\nmax-players=5\n"},
        OverrideCase{"colon_and_space_separators", "server-ip:0.0.0.0\n  server-port 1\n\tserver-ip\t\n", ""},
        OverrideCase{"escaped_key", "server\\-ip=0.0.0.0\nserver\\u002dport=1\nserver\\u002Dip=::\n", ""},
        OverrideCase{"continued_line", "server-\\\n   ip=0.0.0.0\nlevel-name=world\n", "level-name=world\n"},
        OverrideCase{"continued_value_is_one_line", "motd=a\\\n server-ip=0.0.0.0\n", "motd=a\\\n server-ip=0.0.0.0\n"},
        OverrideCase{"even_backslashes_do_not_continue", "motd=a\\\\\nserver-ip=0.0.0.0\n", "motd=a\\\\\n"},
        OverrideCase{"bare_carriage_return_ends_a_line", "motd=x\rserver-ip=0.0.0.0\r\nwhite-list=true",
                     "motd=x\nwhite-list=true\n"},
        OverrideCase{"comments_stay", "# server-ip=0.0.0.0\n! server-port=1\n\n", "# server-ip=0.0.0.0\n! server-port=1\n\n"},
        OverrideCase{"similar_keys_stay", "server-ip-extra=1\nserver-portx=2\n", "server-ip-extra=1\nserver-portx=2\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteNetworkPropertiesTest, CreatesTheFileWithExactlyTwoLines) {
  TempDir dir;
  ASSERT_TRUE(server::process::write_network_properties(dir.path(), 25566));
  EXPECT_EQ(read_file(dir / "server.properties"), "server-port=25566\nserver-ip=127.0.0.1");
}

TEST(WriteNetworkPropertiesTest, ReplacesAPlantedLinkInsteadOfWritingThroughIt) {
  TempDir dir;
  const auto outside = dir.write("outside.txt", "untouched");
  std::filesystem::create_directories(dir / "server");
  std::filesystem::create_symlink(outside, dir / "server" / "server.properties");
  ASSERT_TRUE(server::process::write_network_properties(dir / "server", 25566));
  EXPECT_EQ(read_file(outside), "untouched");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "server" / "server.properties"));
}

}  // namespace
}  // namespace dravik::tests
