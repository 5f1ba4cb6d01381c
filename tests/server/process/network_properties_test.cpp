/*
 * Checks how the port and address in server.properties are forced before a start. The
 * parameterised cases run each input through both placements and compare exact text. The hostile
 * inputs are loaded as Java properties before and after the rewrite, and the keys other than the
 * two forced ones must match. The write tests then work on a real folder, where the file is
 * created, rewritten, or refused and left as it was because of its content or its kind.
 */
#include "server/process/network_properties.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <vector>

#include "core/model/java_properties.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::tests {
namespace {

// One input and the part of it that must survive. Both placements share the kept text, since only
// the forced lines after it differ.
struct OverrideCase {
  const char* name;
  std::string text;
  std::string kept;  // what stays before the two forced lines
};

class ForceNetworkPropertiesTest : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(ForceNetworkPropertiesTest, RemovesEveryLineTheGameReadsAsPortOrAddress) {
  // The last forced line has no newline after it, so the exact comparison also catches a stray
  // line break at the end.
  EXPECT_EQ(server::process::force_network_properties(GetParam().text, 25570),
            GetParam().kept + "server-port=25570\nserver-ip=127.0.0.1");
}

// In a container the server binds the image's port on every interface of
// the container: any address line is removed and none is written.
TEST_P(ForceNetworkPropertiesTest, ContainerFormKeepsTheSameLinesAndBindsNoAddress) {
  // The port argument 25570 has no effect in this form: the result carries 25565.
  EXPECT_EQ(server::process::force_network_properties(GetParam().text, 25570,
                                                      server::process::ServerPlacement::container),
            GetParam().kept + "server-port=25565");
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
        OverrideCase{"similar_keys_stay", "server-ip-extra=1\nserver-portx=2\n", "server-ip-extra=1\nserver-portx=2\n"},
        OverrideCase{"dangling_continuation_is_ended", "motd=hello \\", "motd=hello \\\n\n"},
        OverrideCase{"dangling_continuation_after_crlf", "a=1\r\nmotd=x\\\r\n  y\\", "a=1\nmotd=x\\\n  y\\\n\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever the file held, Java's loader reads exactly the forced pair from
// the result, and every other key as it read it before.
TEST(ForceNetworkPropertiesTest, JavaReadsTheForcedPairFromHostileFiles) {
  const std::string_view files[] = {
      "motd=hello \\",
      "motd=hello \\\n",
      "motd=a\\\r\n",
      "motd=a\\\r",
      "server-port=1\\",
      "server-ip=0.0.0.0\\\n   \\\nserver-port=2",
      "motd=x\\\n\\\n\\",
      "a\\\\\\",
      "  # comment \\",
      "! c\\\nserver-ip:1.2.3.4",
      "server\\u002dip 0.0.0.0\nserver\\\n  -port\t9",
      "k=v\\\n\n",
      "\\\n#x\\",
  };
  for (std::string_view file : files) {
    const auto before = core::model::load_java_properties(file);
    ASSERT_TRUE(before) << file;
    // The yardstick for both placements. Erasing a key that is absent does nothing, so files
    // without the pair need no special case.
    auto others = *before;
    others.erase("server-port");
    others.erase("server-ip");

    const auto forced = server::process::force_network_properties(file, 25570);
    auto after = core::model::load_java_properties(forced);
    ASSERT_TRUE(after) << forced;
    EXPECT_EQ(after->at("server-port"), "25570") << file;
    EXPECT_EQ(after->at("server-ip"), "127.0.0.1") << file;
    after->erase("server-port");
    after->erase("server-ip");
    // Whole maps are compared, so a lost key, a changed value and an extra key all fail here.
    EXPECT_EQ(*after, others) << file;

    const auto boxed =
        server::process::force_network_properties(file, 25570, server::process::ServerPlacement::container);
    auto in_container = core::model::load_java_properties(boxed);
    ASSERT_TRUE(in_container) << boxed;
    EXPECT_EQ(in_container->at("server-port"), "25565") << file;
    // In the local form a leftover address line would go unnoticed, since the forced one comes
    // later and the last of two equal keys wins. Here no address is written, so a leftover shows.
    EXPECT_FALSE(in_container->contains("server-ip")) << file;
    in_container->erase("server-port");
    EXPECT_EQ(*in_container, others) << file;
  }
}

TEST(WriteNetworkPropertiesTest, AFileJavaCouldNotLoadIsRefusedWithItsLineAndLeftAlone) {
  TempDir dir;
  const std::string text = "motd=ok\n#\\u00 in a comment\nlevel-name=w\\u00rld\nserver-port=1";
  dir.write("server.properties", text);
  auto written = server::process::write_network_properties(dir.path(), 25566);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text,
            "server.properties line 3 holds a malformed \\uXXXX escape, so the game could not read the file; fix or "
            "remove that line and start again.");
  EXPECT_EQ(read_file(dir / "server.properties"), text);
}

TEST(WriteNetworkPropertiesTest, CreatesTheFileWithExactlyTwoLines) {
  TempDir dir;
  ASSERT_TRUE(server::process::write_network_properties(dir.path(), 25566));
  EXPECT_EQ(read_file(dir / "server.properties"), "server-port=25566\nserver-ip=127.0.0.1");
}

TEST(WriteNetworkPropertiesTest, ContainerFormRemovesTheAddressAndUsesTheImagePort) {
  TempDir dir;
  dir.write("server.properties", "motd=hi\nserver-ip=127.0.0.1\nserver-port=25566");
  ASSERT_TRUE(server::process::write_network_properties(dir.path(), 25566, server::process::ServerPlacement::container));
  EXPECT_EQ(read_file(dir / "server.properties"), "motd=hi\nserver-port=25565");
  // Back to a local run: the panel's port and loopback again.
  ASSERT_TRUE(server::process::write_network_properties(dir.path(), 25566));
  EXPECT_EQ(read_file(dir / "server.properties"), "motd=hi\nserver-port=25566\nserver-ip=127.0.0.1");
}

// The game owns its folder: whatever it plants in the file's place, the
// start is refused naming the file, and nothing is read or written through it.
TEST(WriteNetworkPropertiesTest, RefusesWhatIsNoRegularFileAndReadsNothingThroughIt) {
  // The plant function puts something at the path of server.properties, and sentence is the whole
  // error text expected for it.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
    std::string sentence;
  };
  TempDir dir;
  const auto outside = dir.write("outside.txt", "jwt-secret-marker");
  const std::string tail = "; the start was refused and nothing was read or written through it.";
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would hang
  // this test rather than fail it.
  const std::vector<Case> cases = {
      {"link", [&](const auto& at) { std::filesystem::create_symlink(outside, at); },
       "server.properties in the server folder is a link, not a file" + tail},
      {"fifo", [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
       "server.properties in the server folder is not a regular file (a FIFO or a device)" + tail},
      {"folder", [](const auto& at) { std::filesystem::create_directories(at / "inner"); },
       "server.properties in the server folder is a folder, not a file" + tail},
      {"sparse_giant",
       [](const auto& at) {
         // The temporary stream closes at the end of this statement, so the nine bytes are in the
         // file before its size is raised to 64 MiB. The added part is not filled, so passing the
         // limit costs hardly any disk space.
         std::ofstream(at) << "motd=big\n";
         std::filesystem::resize_file(at, 64ULL << 20);
       },
       "server.properties in the server folder is larger than 4096 KiB" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto server = dir / c.name;
    std::filesystem::create_directories(server);
    const auto file = server / "server.properties";
    c.plant(file);
    struct stat before {};
    // lstat describes the entry itself, where stat would follow the link to outside.txt.
    ASSERT_EQ(::lstat(file.c_str(), &before), 0);
    auto written = server::process::write_network_properties(server, 25566);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text, c.sentence);
    struct stat after {};
    ASSERT_EQ(::lstat(file.c_str(), &after), 0);
    // Replacing the entry by a rename would change its inode; the size check below is there for a
    // write in place.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the entry was left as it was";
    EXPECT_EQ(after.st_size, before.st_size);
  }
  EXPECT_EQ(read_file(outside), "jwt-secret-marker");
}

}  // namespace
}  // namespace dravik::tests
