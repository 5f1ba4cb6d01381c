/*
 * Checks the names of loader types, the JSON reader for a loader's details and the functions that
 * write them back. read_info runs the reader over a whole text, so its cases can compare either a
 * complete ModLoaderInfo or the exact error message with its position. Written output is compared
 * as text, which fixes the order of keys and the treatment of unset members.
 */
#include "core/model/mod_loader_info.hpp"

#include <gtest/gtest.h>

#include "core/json/strict_reader.hpp"
#include "core/json/writer.hpp"

namespace dravik::core::model {
namespace {

json::Result<ModLoaderInfo> read_info(std::string_view text) { return json::read_text(text, read_mod_loader_info); }

TEST(LoaderTypeTest, ParsesCanonicalNamesWhateverTheirCaseAndSurroundingSpace) {
  // Trimming covers Unicode blanks too, such as the ideographic and no-break spaces around Fabric.
  // A blank or hyphen inside the name, or a character after it, makes it unknown.
  const std::pair<std::string_view, std::optional<LoaderType>> cases[] = {
      {"neoforge", LoaderType::neoforge},
      {"NEOFORGE", LoaderType::neoforge},
      {"NeoForge", LoaderType::neoforge},
      {" \tneoforge\n", LoaderType::neoforge},
      {"\u3000Fabric\u00a0", LoaderType::fabric},
      {"forge", LoaderType::forge},
      {"QUILT", LoaderType::quilt},
      {"vanilla", LoaderType::vanilla},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"neo-forge", std::nullopt},
      {"forge1", std::nullopt},
      {"fabr ic", std::nullopt},
      {"spigot", std::nullopt},
      {"FORGE\u0131", std::nullopt},  // dotless i: only ASCII letters are lowered
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_loader_type(text), expected) << text;
}

TEST(LoaderTypeTest, CanonicalNamesRoundTrip) {
  // The list is kept by hand, so a new loader type has to be added here to be covered.
  for (LoaderType type : {LoaderType::forge, LoaderType::neoforge, LoaderType::fabric, LoaderType::quilt,
                          LoaderType::vanilla}) {
    EXPECT_EQ(parse_loader_type(loader_type_name(type)), type);
  }
  // The round trip would also accept a spelling in capitals, since parsing ignores case; this pins
  // the exact text.
  EXPECT_EQ(loader_type_name(LoaderType::neoforge), "neoforge");
}

TEST(ModLoaderInfoTest, ReadsTypeWithOptionalVersionAndUrl) {
  // The type is kept as written and not turned into its canonical name. Keys may come in any
  // order, unknown ones are skipped, and a null URL reads like a missing one.
  const std::pair<std::string_view, ModLoaderInfo> cases[] = {
      {R"({"type": "Forge"})", {"Forge", "", std::nullopt}},
      {R"({"type": "fabric", "version": "0.16.9", "loaderJarUrl": null})", {"fabric", "0.16.9", std::nullopt}},
      {R"({"loaderJarUrl": "https://x.test/l.jar", "other": {"a": [1]}, "type": "quilt", "version": ""})",
       {"quilt", "", "https://x.test/l.jar"}},
  };
  for (const auto& [text, expected] : cases) {
    auto info = read_info(text);
    ASSERT_TRUE(info) << text << ": " << info.error().message;
    EXPECT_EQ(*info, expected) << text;
  }
}

TEST(ModLoaderInfoTest, RefusesMissingTypeRepeatsAndWrongKinds) {
  // Columns count from 1 and name the last character read when the error was noticed. The missing
  // type shows at the closing brace, column 16 of the first text, and the repeated key at its own
  // closing quote, column 20.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"version": "1"})", "missing field `type` at line 1 column 16"},
      {"{}", "missing field `type` at line 1 column 2"},
      {R"({"type": "a", "type": "b"})", "duplicate field `type` at line 1 column 20"},
      {R"({"type": null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"type": "a", "version": 1})", "invalid type: integer `1`, expected a string at line 1 column 26"},
      {R"({"type": "a", "loaderJarUrl": false})",
       "invalid type: boolean `false`, expected a string at line 1 column 35"},
      {R"("forge")", "invalid type: string \"forge\", expected struct ModLoaderInfo at line 1 column 7"},
  };
  for (const auto& [text, message] : cases) {
    auto info = read_info(text);
    ASSERT_FALSE(info) << text;
    EXPECT_EQ(info.error().message, message) << text;
  }
}

TEST(ModLoaderInfoTest, OptionReadsNullAsNone) {
  auto none = json::read_text("null", read_mod_loader_option);
  ASSERT_TRUE(none) << none.error().message;
  // The read itself succeeded; it is the value inside that is empty.
  EXPECT_FALSE(*none);
  auto some = json::read_text(R"({"type": "forge"})", read_mod_loader_option);
  ASSERT_TRUE(some) << some.error().message;
  EXPECT_EQ(*some, (ModLoaderInfo{"forge", "", std::nullopt}));
  auto wrong = json::read_text("[]", read_mod_loader_option);
  ASSERT_FALSE(wrong);
  // The sequence is refused before its bracket is counted, hence column 0.
  EXPECT_EQ(wrong.error().message, "invalid type: sequence, expected struct ModLoaderInfo at line 1 column 0");
}

TEST(ModLoaderInfoTest, WritesUrlOnlyWhenSet) {
  EXPECT_EQ(json::to_pretty(write_mod_loader_info({"forge", "47.2.0", std::nullopt})),
            "{\n  \"type\": \"forge\",\n  \"version\": \"47.2.0\"\n}");
  // An empty version is still written, unlike an unset URL, and quotes inside the URL are escaped.
  EXPECT_EQ(json::to_compact(write_mod_loader_info({"fabric", "", "https://x.test/\"l\".jar"})),
            R"({"type":"fabric","version":"","loaderJarUrl":"https://x.test/\"l\".jar"})");

  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["name"] = "a";
  // No loader is written as null here; the key is not left out.
  serialize_mod_loader_field(document, std::nullopt);
  EXPECT_EQ(json::to_compact(document), R"({"name":"a","modLoader":null})");
  // Writing the field again replaces the null under the same key, which keeps its place after
  // name.
  serialize_mod_loader_field(document, ModLoaderInfo{"quilt", "0.1", std::nullopt});
  EXPECT_EQ(json::to_compact(document), R"({"name":"a","modLoader":{"type":"quilt","version":"0.1"}})");
}

}  // namespace
}  // namespace dravik::core::model
