/*
 * Checks how the CurseForge API key and the execution driver are settled between configuration and
 * environment variables. The tests pass a lookup function backed by a map, so the outcome does not
 * hang on the variables of the machine running them. Table rows pair a configured value with an
 * environment and name the value that must win.
 */
#include "server/config/overrides.hpp"

#include <gtest/gtest.h>

#include <map>

namespace dravik::server::config {
namespace {

using Table = std::map<std::string, std::string, std::less<>>;

// The lookup owns its table, so it stays valid after the argument is gone. An absent name gives
// nullopt, which is different from a name set to an empty string.
EnvLookup env_of(Table table) {
  return [table = std::move(table)](std::string_view name) -> std::optional<std::string> {
    auto found = table.find(name);
    if (found == table.end()) return std::nullopt;
    return found->second;
  };
}

TEST(OverridesTest, NoKeyIsBuiltIn) { EXPECT_EQ(builtin_curseforge_api_key(), ""); }

TEST(OverridesTest, CurseforgeKeyComesFromConfigurationThenEnvironment) {
  struct Case {
    const char* name;
    std::string configured;
    Table env;
    std::string expected;
  };
  const Case cases[] = {
      {"configured wins, trimmed", " \u00a0cfg-key\t", {{"CURSEFORGE_API_KEY", "env"}}, "cfg-key"},
      {"configured keeps its quotes", "\"cfg\"", {{"CURSEFORGE_API_KEY", "env"}}, "\"cfg\""},
      {"first variable", "", {{"CURSEFORGE_API_KEY", " env1 "}, {"TOVRIN_CURSEFORGE_API_KEY", "env2"}}, "env1"},
      {"second variable", "   ", {{"TOVRIN_CURSEFORGE_API_KEY", "env2"}}, "env2"},
      {"empty first variable hides the second", "   ",
       {{"CURSEFORGE_API_KEY", ""}, {"TOVRIN_CURSEFORGE_API_KEY", "env2"}}, ""},
      {"non-UTF-8 first variable counts as unset", "",
       {{"CURSEFORGE_API_KEY", "\xff"}, {"TOVRIN_CURSEFORGE_API_KEY", "env2"}}, "env2"},
      {"double quotes", "", {{"CURSEFORGE_API_KEY", " \"quoted\" "}}, "quoted"},
      {"single quotes", "", {{"CURSEFORGE_API_KEY", "'quoted'"}}, "quoted"},
      {"double then single quotes", "", {{"CURSEFORGE_API_KEY", "\"'both'\""}}, "both"},
      {"single outside double stays double", "", {{"CURSEFORGE_API_KEY", "'\"in\"'"}}, "\"in\""},
      {"space inside quotes is kept", "", {{"CURSEFORGE_API_KEY", "\" k \""}}, " k "},
      {"only quotes", "", {{"CURSEFORGE_API_KEY", "\"\"''"}}, ""},
      {"nothing anywhere", "", {}, ""},
  };
  // Environment values are trimmed, then lose double quotes and after that single ones. "'both'"
  // thus becomes 'both' and then both, while '"in"' has no outer double quote and keeps its inner
  // ones. Spaces inside the quotes stay because trimming came first.
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_curseforge_api_key(c.configured, env_of(c.env)), c.expected) << c.name;
  }
}

TEST(OverridesTest, StoreOverloadReadsTheCurrentConfiguration) {
  ServerConfig config;
  config.curseforge_api_key = "from-store";
  ConfigStore store("/nonexistent", config, false);
  EXPECT_EQ(resolve_curseforge_api_key(store, env_of({{"CURSEFORGE_API_KEY", "env"}})), "from-store");
  config.curseforge_api_key = "";
  // Replacing the configuration must take effect at the next lookup, so the key cannot be
  // remembered from the first call.
  store.replace_server_config(config);
  EXPECT_EQ(resolve_curseforge_api_key(store, env_of({{"CURSEFORGE_API_KEY", "env"}})), "env");
}

TEST(OverridesTest, ExecutionDriverVariableOverridesTheConfiguredDriver) {
  using enum ExecutionDriverKind;
  struct Case {
    std::optional<std::string> value;
    ExecutionDriverKind configured;
    ExecutionDriverKind expected;
  };
  // Where a value is recognised, the configured driver is the opposite one, so the result can only
  // come from the variable; docker-x would yield docker if a prefix were enough.
  const Case cases[] = {
      {std::nullopt, docker, docker}, {" Docker\n", native, docker}, {"NATIVE", docker, native},
      {"podman", docker, docker},     {"", native, native},          {"dock\xffr", docker, docker},
      {"docker-x", native, native},
  };
  for (const Case& c : cases) {
    Table env;
    if (c.value) env.emplace("DRAVIK_EXECUTION_DRIVER", *c.value);
    EXPECT_EQ(execution_driver_from_env(c.configured, env_of(env)), c.expected) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace dravik::server::config
