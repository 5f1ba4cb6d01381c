#include "core/paths/config_sync.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dravik::core::paths {
namespace {

constexpr const char* kNotPermitted =
    "File extension not permitted for configuration sync. Allowed extensions: "
    "toml, json, json5, cfg, txt, csv, yaml, yml, properties, ini, snbt, conf, hocon";

TEST(ConfigSyncExtensionTest, AllThirteenInAnyAsciiCase) {
  for (const char* extension : {"toml", "json", "json5", "cfg", "txt", "csv", "yaml", "yml", "properties", "ini",
                                "snbt", "conf", "hocon", "JSON", "Toml", "HOCON"}) {
    EXPECT_TRUE(is_config_sync_extension(extension)) << extension;
  }
  for (const char* extension : {"", "md", "jar", ".json", "json ", "jsonc", "js", "tom", "propertie"}) {
    EXPECT_FALSE(is_config_sync_extension(extension)) << extension;
  }
}

struct EditableCase {
  const char* path;
  bool editable;
};

const EditableCase kEditableCases[] = {
    {"config/mod.toml", true},
    {"a.JSON", true},
    {"server.properties", true},
    {"archive.tar.conf", true},
    {"..json", true},  // the last "." is not the first character
    {"config/sub.dir/file.yml", true},
    {"config/sub/", false},
    {"config/.json", false},  // hidden file: no extension
    {".toml", false},
    {"README.md", false},
    {"Makefile", false},
    {"file.", false},
    {"toml", false},
    {"", false},
    {"..", false},
    {"config/a.toml/..", false},
    {"config/a.toml/.", true},  // "." components do not count as the last component
    {"config/a.toml/", true},
};

TEST(TextEditablePathTest, Table) {
  for (const EditableCase& c : kEditableCases) EXPECT_EQ(is_text_editable_path(c.path), c.editable) << c.path;
}

struct SyncCase {
  const char* name;
  std::string input;
  bool accepted;
  std::string result;
};

const SyncCase kSyncCases[] = {
    {"cleaned_and_accepted", "config//./mod.toml/", true, "config/mod.toml"},
    {"capital_extension", "config/Settings.JSON", true, "config/Settings.JSON"},
    {"json5", "a.json5", true, "a.json5"},
    {"hocon", "conf/app.hocon", true, "conf/app.hocon"},
    {"empty", "", false, "Config path cannot be empty"},
    {"only_dots", "./.", false, "Config path cannot be empty"},
    {"hidden_file", "config/.json", false, kNotPermitted},
    {"markdown", "README.md", false, kNotPermitted},
    {"no_extension", "config/options", false, kNotPermitted},
    {"refusal_from_path_check_kept", "../config/a.toml", false, "Parent directory traversal '..' forbidden"},
    {"absolute", "/config/a.toml", false, "Absolute paths and drive prefixes forbidden"},
};

class ValidateConfigSyncPathTest : public testing::TestWithParam<SyncCase> {};

TEST_P(ValidateConfigSyncPathTest, Table) {
  const SyncCase& c = GetParam();
  const auto validated = validate_config_sync_path(c.input);
  ASSERT_EQ(validated.has_value(), c.accepted);
  EXPECT_EQ(c.accepted ? *validated : validated.error(), c.result);
}

INSTANTIATE_TEST_SUITE_P(Table, ValidateConfigSyncPathTest, testing::ValuesIn(kSyncCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dravik::core::paths
