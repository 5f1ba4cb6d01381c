/*
 * Pins down the text form of the server configuration and the rules applied to it once parsed.
 * Parsing fills optional members, drops unknown ones and reports the first problem with line and
 * column; writing gives a fixed member order and layout. Normalising and the port check are
 * separate steps, so a parsed configuration may still hold an odd loader name or an impossible
 * port. Several tests edit a shared sample by searching it, so a changed sample must keep the
 * strings they look for.
 */
#include "server/config/server_config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace dravik::server::config {
namespace {

// config.json as a fresh data directory gets it, byte for byte.
constexpr std::string_view kDefaultConfigFile = R"({
  "webPort": 25564,
  "mcPort": 25566,
  "publicPort": 25565,
  "serverTitle": "My Minecraft Server",
  "minecraftVersion": "1.21.4",
  "modLoader": {
    "type": "fabric",
    "version": ""
  },
  "javaArgs": "-Xms2G -Xmx4G",
  "autoStartServer": false,
  "curseforgeApiKey": "",
  "httpProxy": true,
  "executionDriver": "native",
  "cloud": {
    "enabled": false,
    "nodeId": "node1",
    "centralApiUrl": "http://127.0.0.1:3000",
    "internalApiSecret": "",
    "heartbeatIntervalSecs": 10
  }
})";

// The nine required members only.
constexpr std::string_view kRequiredOnly = R"({
  "webPort": 8080,
  "mcPort": 25570,
  "publicPort": 25571,
  "serverTitle": "Ünïcode \"quoted\" title",
  "minecraftVersion": "1.20.1",
  "modLoader": {"type": "forge", "version": "47.2.0", "loaderJarUrl": null, "extra": [1, 2]},
  "javaArgs": "-Xmx1G",
  "autoStartServer": true,
  "curseforgeApiKey": "cf-key",
  "somethingElse": {"nested": true}
}
)";

// Compares the whole text, so member order, the two-space indent, the absent loaderJarUrl and the
// lack of a final newline are all fixed.
TEST(ServerConfigTest, DefaultsAreWrittenInTableOrder) {
  EXPECT_EQ(serialize_server_config(default_server_config()), kDefaultConfigFile);
}

TEST(ServerConfigTest, DefaultFileReadsBackAsTheDefaults) {
  auto config = parse_server_config(kDefaultConfigFile);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(*config, default_server_config());
}

TEST(ServerConfigTest, OptionalMembersTakeTheirDefaultsAndUnknownMembersAreDropped) {
  auto config = parse_server_config(kRequiredOnly);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->web_port, 8080);
  EXPECT_EQ(config->server_title, "Ünïcode \"quoted\" title");
  // The sample gives loaderJarUrl as null, which reads the same as leaving it out; the unknown
  // extra member beside it is ignored.
  EXPECT_EQ(config->mod_loader, (core::model::ModLoaderInfo{"forge", "47.2.0", std::nullopt}));
  EXPECT_TRUE(config->auto_start_server);
  EXPECT_TRUE(config->http_proxy);
  EXPECT_EQ(config->execution_driver, ExecutionDriverKind::native);
  EXPECT_EQ(config->cloud, CloudConfig{});

  config->execution_driver = ExecutionDriverKind::docker;
  config->mod_loader.loader_jar_url = "https://example.test/forge.jar";
  config->cloud.enabled = true;
  // The largest unsigned 64-bit value, 2^64 - 1. Going through a double would round it to
  // 18446744073709551616, so the digits expected below show that it stays an integer throughout.
  config->cloud.heartbeat_interval_secs = 18446744073709551615u;
  EXPECT_EQ(serialize_server_config(*config), R"({
  "webPort": 8080,
  "mcPort": 25570,
  "publicPort": 25571,
  "serverTitle": "Ünïcode \"quoted\" title",
  "minecraftVersion": "1.20.1",
  "modLoader": {
    "type": "forge",
    "version": "47.2.0",
    "loaderJarUrl": "https://example.test/forge.jar"
  },
  "javaArgs": "-Xmx1G",
  "autoStartServer": true,
  "curseforgeApiKey": "cf-key",
  "httpProxy": true,
  "executionDriver": "docker",
  "cloud": {
    "enabled": true,
    "nodeId": "node1",
    "centralApiUrl": "http://127.0.0.1:3000",
    "internalApiSecret": "",
    "heartbeatIntervalSecs": 18446744073709551615
  }
})");
}

TEST(ServerConfigTest, CloudMembersAreEachOptional) {
  std::string text(kRequiredOnly);
  // The last closing brace is the document's own, since the nested ones come earlier. It is
  // replaced by two more members and a new brace, which keeps the text valid JSON.
  text.replace(text.rfind('}'), 1, R"(, "cloud": {"nodeId": "eu-2", "unknown": 1}, "executionDriver": "docker"})");
  auto config = parse_server_config(text);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->cloud, (CloudConfig{false, "eu-2", "http://127.0.0.1:3000", "", 10}));
  EXPECT_EQ(config->execution_driver, ExecutionDriverKind::docker);
}

// Ports outside the TCP range parse; the store refuses them separately.
TEST(ServerConfigTest, PortsAreReadAsSigned32BitIntegers) {
  std::string text(kRequiredOnly);
  text.replace(text.find("8080"), 4, "70000");
  text.replace(text.find("25570"), 5, "-1");
  auto config = parse_server_config(text);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->web_port, 70000);
  EXPECT_EQ(config->mc_port, -1);
}

struct BadText {
  const char* name;
  std::string_view text;
  std::string_view message;
};

// serde's wording and place; documents start with the faulty member so that
// it is the first problem found.
const BadText kBadTexts[] = {
    {"not an object", R"("hello")", "invalid type: string \"hello\", expected struct ServerConfig at line 1 column 7"},
    {"array", "[1]", "invalid type: sequence, expected struct ServerConfig at line 1 column 0"},
    {"empty text", "", "EOF while parsing a value at line 1 column 0"},
    {"fraction", "{\n  \"webPort\": 8080.0\n}",
     "invalid type: floating point `8080.0`, expected i32 at line 2 column 19"},
    {"beyond 32 bits", "{\n  \"webPort\": 3000000000\n}",
     "invalid value: integer `3000000000`, expected i32 at line 2 column 23"},
    {"exponent", "{\n  \"mcPort\": 1e3,\n}", "invalid type: floating point `1000.0`, expected i32 at line 2 column 15"},
    {"null text", "{\n  \"serverTitle\": null\n}", "invalid type: null, expected a string at line 2 column 21"},
    {"driver in capitals", "{\n  \"executionDriver\": \"Docker\",\n  \"webPort\": 1\n}",
     "unknown variant `Docker`, expected `native` or `docker` at line 2 column 29"},
    {"duplicate", "{\n  \"mcPort\": 1,\n  \"mcPort\": 2\n}", "duplicate field `mcPort` at line 3 column 10"},
    {"cloud not an object", "{\n  \"cloud\": 5\n}",
     "invalid type: integer `5`, expected struct CloudConfig at line 2 column 12"},
    {"cloud duplicate", "{\"cloud\": {\"enabled\": true, \"enabled\": false}}",
     "duplicate field `enabled` at line 1 column 37"},
    {"negative heartbeat", "{\"cloud\": {\"heartbeatIntervalSecs\": -1}}",
     "invalid value: integer `-1`, expected u64 at line 1 column 38"},
    {"loader without type", "{\"modLoader\": {\"version\": \"1\"}}", "missing field `type` at line 1 column 30"},
    {"loader null", "{\"modLoader\": null}", "invalid type: null, expected struct ModLoaderInfo at line 1 column 18"},
    {"boolean as text", "{\"httpProxy\": \"true\"}",
     "invalid type: string \"true\", expected a boolean at line 1 column 20"},
    {"syntax", "{\n  \"webPort\": 1\n  \"mcPort\": 2\n}", "expected `,` or `}` at line 3 column 3"},
};

TEST(ServerConfigTest, RefusedTextsNameTheProblemAndItsPlace) {
  for (const BadText& bad : kBadTexts) {
    auto config = parse_server_config(bad.text);
    ASSERT_FALSE(config) << bad.name;
    // Columns count the characters read on the line when the fault is noticed. In the duplicate
    // case two spaces and the eight characters of "mcPort" give column 10, before the value is
    // looked at; for 8080.0 the whole number has been read, giving 19. An array is refused before
    // its bracket is consumed, hence column 0.
    EXPECT_EQ(config.error().message, bad.message) << bad.name;
  }
}

// Required members are checked in table order at the closing brace.
TEST(ServerConfigTest, FirstMissingRequiredMemberIsNamedAtTheClosingBrace) {
  const std::string_view keys[] = {"webPort",   "mcPort",   "publicPort",      "serverTitle",     "minecraftVersion",
                                   "modLoader", "javaArgs", "autoStartServer", "curseforgeApiKey"};
  for (std::string_view key : keys) {
    std::string text(kDefaultConfigFile);
    const auto line_start = text.find(fmt::format("  \"{}\"", key));
    // modLoader spans four lines; every other member one.
    auto line_end = text.find('\n', key == "modLoader" ? text.find("  },", line_start) : line_start);
    // The newline goes too, so no blank line remains. Optional members still follow the last
    // required one, so no trailing comma is left before the closing brace to cause a syntax error
    // instead.
    text.erase(line_start, line_end + 1 - line_start);
    // The text has no final newline, so one is added to get the line of the closing brace: 23
    // lines become 22, or 19 when modLoader is taken out.
    const auto lines = std::count(text.begin(), text.end(), '\n') + 1;
    auto config = parse_server_config(text);
    ASSERT_FALSE(config) << key;
    EXPECT_EQ(config.error().message, fmt::format("missing field `{}` at line {} column 1", key, lines));
  }
}

TEST(ServerConfigTest, NormalisationFillsOnlyEmptyTextsAndCanonicalisesTheLoader) {
  struct Case {
    core::model::ModLoaderInfo loader;
    core::model::ModLoaderInfo expected;
  };
  // The type is trimmed and lowercased before it is compared. An unknown one such as spigot turns
  // into vanilla and loses its version but keeps its jar address, while an empty one becomes
  // fabric and keeps its version.
  const Case cases[] = {
      {{"Forge", "47.2.0", std::nullopt}, {"forge", "47.2.0", std::nullopt}},
      {{" NeoForge\t", "21.1", "u"}, {"neoforge", "21.1", "u"}},
      {{"spigot", "1.0", "u"}, {"vanilla", "", "u"}},
      {{"", "0.16", std::nullopt}, {"fabric", "0.16", std::nullopt}},
      {{"quilt", "", std::nullopt}, {"quilt", "", std::nullopt}},
  };
  for (const Case& c : cases) {
    ServerConfig config;
    config.mod_loader = c.loader;
    normalize_server_config(config);
    EXPECT_EQ(config.mod_loader, c.expected) << c.loader.type;
  }

  ServerConfig config;
  config.server_title = "";
  config.minecraft_version = "";
  config.java_args = "";
  config.curseforge_api_key = "";
  config.cloud.node_id = "";
  normalize_server_config(config);
  EXPECT_EQ(config.server_title, "My Minecraft Server");
  EXPECT_EQ(config.minecraft_version, "1.21.4");
  EXPECT_EQ(config.java_args, "-Xms2G -Xmx4G");
  // The default node1 stands in for an absent nodeId, not for an empty one.
  EXPECT_EQ(config.cloud.node_id, "");

  // Blanks count as text here: the title is not trimmed before the test for emptiness, unlike the
  // loader type.
  config.server_title = "  ";
  normalize_server_config(config);
  EXPECT_EQ(config.server_title, "  ");
}

TEST(ServerConfigTest, PortsOutsideTheTcpRangeAreRefusedInOrder) {
  struct Case {
    std::int32_t web, mc, pub;
    std::string_view error;  // empty: accepted
  };
  // Both ends of the range, 1 and 65535, are accepted and their neighbours 0 and 65536 refused.
  // The row with -1 and 0 has two faults, and only mcPort is reported because the first one in
  // web, mc, public order decides the message.
  const Case cases[] = {
      {1, 65535, 25565, ""},
      {70000, 25566, 25565, "webPort 70000 is outside 1-65535"},
      {25564, -1, 0, "mcPort -1 is outside 1-65535"},
      {25564, 25566, 0, "publicPort 0 is outside 1-65535"},
      {25564, 25566, 65536, "publicPort 65536 is outside 1-65535"},
  };
  for (const Case& c : cases) {
    ServerConfig config;
    config.web_port = c.web;
    config.mc_port = c.mc;
    config.public_port = c.pub;
    auto checked = check_server_ports(config);
    // Success is mapped to an empty string so that one comparison covers accepted and refused
    // rows; error() is called only on failure.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error);
  }
}

}  // namespace
}  // namespace dravik::server::config
