/*
 * Exercises the JSON form of an instance's settings, the ids instances get and the edits made to
 * their mod loader. read_ok turns text into an InstanceConfig and records a failure when the text
 * is refused, so the write tests can feed serialized text back through it and compare whole
 * structs. Generated ids differ from run to run and are checked by shape, while saving is checked
 * against a real temporary folder.
 */
#include "core/model/instance_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/model/instance_id.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dravik::core::model {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The length is checked apart from the characters because all_of also holds for an empty string.
bool is_short_hex_id(const std::string& id) { return id.size() == 8 && std::ranges::all_of(id, is_lower_hex); }

// 8-4-4-4-12 lower-case hex digits, version 4, RFC 4122 variant.
bool is_uuid_v4_text(const std::string& id) {
  // The size check has to come first, as it guards the reads at 14 and 19. Index 14 opens the
  // third group and must be 4; index 19 opens the fourth group and must be 8, 9, a or b.
  if (id.size() != 36 || id[14] != '4' || std::string_view("89ab").find(id[19]) == std::string_view::npos) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // The groups of 8, 4, 4 and 4 digits put the hyphens at 8, 8+1+4=13, 18 and 23; the other
    // places must hold hex digits.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? id[i] != '-' : !is_lower_hex(id[i])) return false;
  }
  return true;
}

// Reads text that is expected to parse. The check is an EXPECT because GoogleTest's ASSERT macros
// need a function returning void; after a failure the caller goes on with a default
// InstanceConfig.
InstanceConfig read_ok(std::string_view text) {
  auto config = read_instance_config(text);
  EXPECT_TRUE(config) << text << ": " << (config ? "" : config.error().message);
  return config ? *config : InstanceConfig{};
}

TEST(InstanceConfigReadTest, MinimalDocumentTakesEveryDefault) {
  const InstanceConfig config = read_ok(R"({"internalMcPort": 25700})");
  EXPECT_TRUE(is_short_hex_id(config.id)) << config.id;
  InstanceConfig expected;
  // The document has no id, so a generated one is filled in. It is copied into the expected struct
  // so that the remaining members can be compared in one go.
  expected.id = config.id;
  expected.name = "New Dravik Server";
  expected.internal_mc_port = 25700;
  expected.external_mc_port = 0;
  expected.java_args = "-Xms2G -Xmx4G";
  expected.backup_frequency = "off";
  expected.backup_time = "02:00";
  expected.backup_retention = 10;
  expected.idle_shutdown_minutes = 5;
  EXPECT_EQ(config, expected);
  // Two reads of the same text differ, which shows that the id is made anew on each read and is
  // not a fixed default.
  EXPECT_NE(read_ok(R"({"internalMcPort": 1})").id, read_ok(R"({"internalMcPort": 1})").id);
}

TEST(InstanceConfigReadTest, MissingIdTakesTheFallbackWhenGiven) {
  auto config = read_instance_config(R"({"internalMcPort": 1})", "folder-name");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->id, "folder-name");
  // The fallback stands in for a missing key only: an id that is present but empty stays empty.
  auto present = read_instance_config(R"({"id": "", "internalMcPort": 1})", "folder-name");
  ASSERT_TRUE(present);
  EXPECT_EQ(present->id, "");
}

TEST(InstanceConfigReadTest, AcceptsOddButWellTypedValues) {
  // Reading checks types and the width of integers, not sensible ranges, so ports of 70000 and -1
  // pass and 4294967295 is kept as the largest u32. Blanks around the document and unknown keys
  // with nested values are accepted too.
  const InstanceConfig config = read_ok(
      " \r\n\t{\"id\": \"a\", \"internalMcPort\": 70000, \"externalMcPort\": -1, \"modLoader\": null,"
      " \"backupRetention\": -5, \"idleShutdownMinutes\": 4294967295, \"future\": {\"x\": [1, null]},"
      " \"subdomain\": null, \"lastShutdownReason\": \"idle\"} \n");
  EXPECT_EQ(config.internal_mc_port, 70000);
  EXPECT_EQ(config.external_mc_port, -1);
  EXPECT_EQ(config.mod_loader, std::nullopt);
  EXPECT_EQ(config.backup_retention, -5);
  EXPECT_EQ(config.idle_shutdown_minutes, 4294967295u);
  EXPECT_EQ(config.subdomain, std::nullopt);
  EXPECT_EQ(config.last_shutdown_reason, "idle");

  const InstanceConfig loader = read_ok(R"({"internalMcPort": 1, "modLoader": {"type": "Fabric"}})");
  // The type keeps its capital as written. A missing version becomes an empty string, while a
  // missing URL stays without a value.
  EXPECT_EQ(loader.mod_loader, (ModLoaderInfo{"Fabric", "", std::nullopt}));
}

TEST(InstanceConfigReadTest, RefusesMalformedDocuments) {
  // 25700.0 is refused although it is a whole number, because it is not written as an integer.
  // 2147483648 is one more than the largest i32.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{}", "missing field `internalMcPort`"},
      {R"({"id": "a"})", "missing field `internalMcPort`"},
      {R"({"internalMcPort": 25700.0})", "expected i32"},
      {R"({"internalMcPort": 2147483648})", "expected i32"},
      {R"({"internalMcPort": 1, "idleShutdownMinutes": -1})", "expected u32"},
      {R"({"internalMcPort": 1, "javaArgs": null})", "expected a string"},
      {R"({"internalMcPort": 1, "autoStart": 1})", "expected a boolean"},
      {R"({"internalMcPort": 1, "internalMcPort": 2})", "duplicate field `internalMcPort`"},
      {R"({"internalMcPort": 1, "modLoader": {"version": "1"}})", "missing field `type`"},
      {R"("text")", "expected struct InstanceConfig"},
      {"25700", "expected struct InstanceConfig"},
      {R"({"internalMcPort": 1} x)", "trailing characters"},
  };
  for (const auto& [text, fragment] : cases) {
    auto config = read_instance_config(text);
    // Stops here on an unexpected success, since the lines below need an error to look at.
    ASSERT_FALSE(config) << text;
    EXPECT_NE(config.error().message.find(fragment), std::string::npos) << text << ": " << config.error().message;
    EXPECT_NE(config.error().message.find(" at line "), std::string::npos) << config.error().message;
  }
}

// The loader and subdomain keys are left out when unset, but an unset shutdown reason is still
// written as null. Members not set here show the struct's own defaults, which agree with those the
// reader fills in.
TEST(InstanceConfigWriteTest, WritesThirteenMembersWithoutLoaderOrSubdomain) {
  InstanceConfig config;
  config.id = "0a1b2c3d";
  config.name = "Survival \"SMP\"";
  config.minecraft_version = "1.21.1";
  config.internal_mc_port = 25700;
  config.external_mc_port = 25565;
  EXPECT_EQ(serialize_instance_config(config),
            "{\n"
            "  \"id\": \"0a1b2c3d\",\n"
            "  \"name\": \"Survival \\\"SMP\\\"\",\n"
            "  \"minecraftVersion\": \"1.21.1\",\n"
            "  \"internalMcPort\": 25700,\n"
            "  \"externalMcPort\": 25565,\n"
            "  \"javaArgs\": \"-Xms2G -Xmx4G\",\n"
            "  \"autoStart\": false,\n"
            "  \"backupFrequency\": \"off\",\n"
            "  \"backupTime\": \"02:00\",\n"
            "  \"backupRetention\": 10,\n"
            "  \"idleShutdownEnabled\": false,\n"
            "  \"idleShutdownMinutes\": 5,\n"
            "  \"lastShutdownReason\": null\n"
            "}");
}

TEST(InstanceConfigWriteTest, WritesLoaderAndSubdomainInKeyOrder) {
  InstanceConfig config;
  config.id = "1b4e28ba-2fa1-4d2b-883f-0016d3cca427";
  config.name = "Modded";
  config.minecraft_version = "1.20.1";
  config.mod_loader = ModLoaderInfo{"forge", "47.2.0", std::nullopt};
  config.internal_mc_port = 70000;
  config.external_mc_port = -1;
  config.java_args = "-Xmx6G -XX:+UseG1GC";
  config.auto_start = true;
  config.backup_frequency = "weekly";
  config.backup_time = "23:30";
  config.backup_retention = -5;
  config.idle_shutdown_enabled = true;
  config.idle_shutdown_minutes = 4294967295u;
  config.last_shutdown_reason = "idle";
  config.subdomain = "smp";
  // The order of keys is fixed, not the order of assignment: modLoader goes after minecraftVersion
  // and subdomain comes last. The loader's unset URL gets no key.
  const std::string text = serialize_instance_config(config);
  EXPECT_EQ(text,
            "{\n"
            "  \"id\": \"1b4e28ba-2fa1-4d2b-883f-0016d3cca427\",\n"
            "  \"name\": \"Modded\",\n"
            "  \"minecraftVersion\": \"1.20.1\",\n"
            "  \"modLoader\": {\n"
            "    \"type\": \"forge\",\n"
            "    \"version\": \"47.2.0\"\n"
            "  },\n"
            "  \"internalMcPort\": 70000,\n"
            "  \"externalMcPort\": -1,\n"
            "  \"javaArgs\": \"-Xmx6G -XX:+UseG1GC\",\n"
            "  \"autoStart\": true,\n"
            "  \"backupFrequency\": \"weekly\",\n"
            "  \"backupTime\": \"23:30\",\n"
            "  \"backupRetention\": -5,\n"
            "  \"idleShutdownEnabled\": true,\n"
            "  \"idleShutdownMinutes\": 4294967295,\n"
            "  \"lastShutdownReason\": \"idle\",\n"
            "  \"subdomain\": \"smp\"\n"
            "}");
  // The odd numbers, such as port 70000 and retention -5, must survive the way back as well.
  EXPECT_EQ(read_ok(text), config);
}

TEST(InstanceConfigWriteTest, RoundTripDropsUnknownKeysAndFillsDefaults) {
  const InstanceConfig config =
      read_ok(R"({"id": "abc", "internalMcPort": 1, "modLoader": {"type": "quilt", "loaderJarUrl": null}, "x": 1})");
  const std::string text = serialize_instance_config(config);
  EXPECT_EQ(text.find("\"x\""), std::string::npos);
  // Writing fills the gap in the loader with an empty version and drops its null URL.
  EXPECT_NE(text.find("\"modLoader\": {\n    \"type\": \"quilt\",\n    \"version\": \"\"\n  },"), std::string::npos);
  EXPECT_NE(text.find("\"lastShutdownReason\": null\n}"), std::string::npos);
  EXPECT_EQ(read_ok(text), config);
}

TEST(InstanceConfigSaveTest, WritesIntoTheInstanceFolderOnly) {
  tests::TempDir dir;
  InstanceConfig config;
  config.id = "abc";
  config.internal_mc_port = 25700;

  // Saving does not create the instance's folder, so it ends in an Io error until the folder
  // exists.
  auto missing_folder = save_instance_config(dir.path(), config);
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().kind, InstanceError::Kind::Io);

  std::filesystem::create_directory(dir / "abc");
  ASSERT_TRUE(save_instance_config(dir.path(), config));
  EXPECT_EQ(tests::read_file(dir / "abc" / "instance.json"), serialize_instance_config(config));

  // The root passed here is the abc folder itself, so an empty id, ".." and "../abc" would all
  // lead to folders that exist. The refusal therefore has to come from the check of the id, which
  // is why the kind is Invalid and not Io.
  for (const char* hostile : {"", "..", "../abc", "a/b", "a b"}) {
    config.id = hostile;
    auto refused = save_instance_config(dir / "abc", config);
    ASSERT_FALSE(refused) << hostile;
    EXPECT_EQ(refused.error().kind, InstanceError::Kind::Invalid);
  }
}

TEST(InstanceIdTest, ChecksLengthAndCharacters) {
  // 64 characters is the longest id allowed. The last case gives its length of 3 explicitly,
  // because a plain literal would end at the NUL and leave the valid id "a".
  const std::pair<std::string, bool> cases[] = {
      {"0a1b2c3d", true},
      {"1b4e28ba-2fa1-4d2b-883f-0016d3cca427", true},
      {"My_Server-2", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(is_valid_instance_id(id), valid) << id;
}

TEST(InstanceIdTest, NewIdsHaveTheirFixedShapes) {
  // The ids are generated, so one good draw proves little; twenty make a wrong digit more likely
  // to show.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(is_short_hex_id(new_instance_id()));
    const std::string clone = new_clone_instance_id();
    EXPECT_TRUE(is_uuid_v4_text(clone)) << clone;
    // A clone's longer id, 36 characters with hyphens, must also pass the general check, or its
    // folder could not be found or saved.
    EXPECT_TRUE(is_valid_instance_id(clone));
  }
  // An id that fails the check gives no path at all, so "../x" is never joined to the root.
  EXPECT_EQ(instance_folder("/data/instances", "../x"), std::nullopt);
  EXPECT_EQ(instance_folder("/data/instances", "abc"), std::filesystem::path("/data/instances/abc"));
}

TEST(LoaderEditTest, TypeAndVersionSettersFollowTheLoaderRules) {
  InstanceConfig config;
  // Setting a version while there is no loader creates an entry of type vanilla to hold it.
  set_loader_version(config, "1.2");
  EXPECT_EQ(config.mod_loader, (ModLoaderInfo{"vanilla", "1.2", std::nullopt}));
  // Vanilla, here in capitals, means no loader, so the whole entry goes and its version with it.
  set_loader_type(config, "VANILLA");
  EXPECT_EQ(config.mod_loader, std::nullopt);

  set_loader_type(config, "fabric");
  EXPECT_EQ(config.mod_loader, (ModLoaderInfo{"fabric", "", std::nullopt}));
  config.mod_loader->loader_jar_url = "https://x.test/l.jar";
  config.mod_loader->version = "0.16";
  // Changing from one loader to another replaces the type alone: version 0.16 and the URL stay.
  set_loader_type(config, "quilt");
  EXPECT_EQ(config.mod_loader, (ModLoaderInfo{"quilt", "0.16", "https://x.test/l.jar"}));
  set_loader_version(config, "0.17");
  EXPECT_EQ(config.mod_loader, (ModLoaderInfo{"quilt", "0.17", "https://x.test/l.jar"}));
}

}  // namespace
}  // namespace dravik::core::model
